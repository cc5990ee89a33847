pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvex

// "送受信の履歴": the files sent and received, newest first, each with "開く" and
// "フォルダを表示"; a file moved or deleted since is marked so.
Page {
    id: page
    required property TransferHistoryScreenModel viewModel
    objectName: "transferHistoryScreen"
    // The page reads as its screen when it has the focus.
    title: "送受信の履歴"
    background: Rectangle { color: AppTheme.background }
    header: AppBar {
        title: page.title
        canGoBack: true
        onBackClicked: page.viewModel.back()
        ToolButton {
            objectName: "clearTransferHistory"
            visible: !page.viewModel.empty
            Accessible.name: "履歴を消去"
            ToolTip.text: "履歴を消去"
            ToolTip.visible: hovered
            ToolTip.delay: 500
            contentItem: Icon { name: "delete_sweep" }
            onClicked: clearDialog.open()
        }
    }

    // Asked first, with the number of entries; the files themselves stay.
    AppDialog {
        id: clearDialog
        objectName: "clearTransferHistoryDialog"
        parent: Overlay.overlay
        title: "履歴を消去"
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        Label {
            objectName: "clearTransferHistoryQuestion"
            width: parent.width
            text: page.viewModel.count + " 件の履歴を消去しますか？ファイルそのものは削除されません。"
            wrapMode: Text.Wrap
            color: AppTheme.onSurfaceVariant
            Accessible.name: text
        }
        footer: DialogButtonBox {
            background: Item {}
            padding: 16
            Button {
                objectName: "clearTransferHistoryCancel"
                text: "キャンセル"
                flat: true
                Accessible.name: text
                onClicked: clearDialog.close()
            }
            Button {
                objectName: "clearTransferHistoryConfirm"
                text: "消去"
                flat: true
                Accessible.name: text
                onClicked: {
                    page.viewModel.clear()
                    clearDialog.close()
                }
            }
        }
    }

    Label {
        objectName: "transferHistoryEmpty"
        visible: page.viewModel.empty
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: "送受信したファイルはまだありません"
        color: AppTheme.onSurfaceVariant
        Accessible.name: text
    }

    ListView {
        id: list
        objectName: "transferHistoryList"
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width, AppTheme.contentMaxWidth)
        visible: !page.viewModel.empty
        clip: true
        model: page.viewModel.entries
        reuseItems: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        Accessible.role: Accessible.List
        Accessible.name: "送受信の履歴"
        delegate: Item {
            id: row
            required property string fileName
            required property string detailLine
            required property bool outgoing
            required property bool missing
            required property int index
            objectName: "transferHistoryRow" + row.index
            width: ListView.view.width
            implicitHeight: content.implicitHeight + 20
            Accessible.role: Accessible.ListItem
            Accessible.name: row.fileName + " " + row.detailLine + (row.missing ? " 見つかりません" : "")

            RowLayout {
                id: content
                anchors.fill: parent
                anchors.leftMargin: 20
                anchors.rightMargin: 8
                spacing: 12
                Icon {
                    name: row.outgoing ? "upload" : "download"
                    color: row.missing ? AppTheme.onSurfaceVariant : AppTheme.primary
                }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Label {
                        objectName: "historyFileName"
                        text: row.fileName
                        font.pixelSize: 15
                        color: row.missing ? AppTheme.onSurfaceVariant : AppTheme.onSurface
                        font.strikeout: row.missing
                        elide: Text.ElideMiddle
                        Layout.fillWidth: true
                        Accessible.name: text
                    }
                    Label {
                        objectName: "historyDetail"
                        text: row.detailLine
                        font.pixelSize: 13
                        color: AppTheme.onSurfaceVariant
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                        Accessible.name: text
                    }
                    Label {
                        objectName: "historyMissing"
                        visible: row.missing
                        text: "ファイルが見つかりません（移動または削除されました）"
                        font.pixelSize: 13
                        color: AppTheme.error
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                        Accessible.name: text
                    }
                }
                ToolButton {
                    objectName: "historyOpen" + row.index
                    enabled: !row.missing
                    opacity: enabled ? 1 : 0.38
                    Accessible.name: "開く: " + row.fileName
                    ToolTip.text: "開く"
                    ToolTip.visible: hovered
                    ToolTip.delay: 500
                    contentItem: Icon { name: "open_in_new"; size: 20; color: AppTheme.onSurfaceVariant }
                    onClicked: page.viewModel.open(row.index)
                }
                ToolButton {
                    objectName: "historyShowFolder" + row.index
                    enabled: !row.missing
                    opacity: enabled ? 1 : 0.38
                    Accessible.name: "フォルダを表示: " + row.fileName
                    ToolTip.text: "フォルダを表示"
                    ToolTip.visible: hovered
                    ToolTip.delay: 500
                    contentItem: Icon { name: "folder_open"; size: 20; color: AppTheme.onSurfaceVariant }
                    onClicked: page.viewModel.showInFolder(row.index)
                }
            }
            Rectangle {
                visible: row.index > 0
                anchors.top: parent.top
                anchors.left: parent.left
                anchors.right: parent.right
                height: 1
                color: AppTheme.outlineVariant
            }
        }
    }
}
