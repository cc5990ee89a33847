pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvex

// The clipboard history, newest first: rows are made only while in view, and a picture is
// read and decoded off the GUI thread when its row comes into view.
Page {
    id: page
    required property ClipboardScreenModel viewModel
    objectName: "clipboardScreen"
    // The page reads as its screen when it has the focus.
    title: "クリップボード"
    background: Rectangle { color: AppTheme.background }
    header: AppBar {
        title: page.title
        canGoBack: true
        onBackClicked: page.viewModel.back()
        ToolButton {
            objectName: "syncButton"
            Accessible.name: "今すぐ同期"
            ToolTip.text: "今すぐ同期"
            ToolTip.visible: hovered
            ToolTip.delay: 500
            contentItem: Icon { name: "sync" }
            onClicked: page.viewModel.syncNow()
        }
        ToolButton {
            objectName: "clearButton"
            visible: !page.viewModel.empty
            Accessible.name: "履歴を消去"
            contentItem: Icon { name: "delete_sweep" }
            onClicked: clearDialog.open()
        }
    }

    // Clearing cannot be undone: asked first, with the number of items it deletes.
    AppDialog {
        id: clearDialog
        objectName: "clearDialog"
        parent: Overlay.overlay
        title: "履歴を消去"
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        Label {
            objectName: "clearQuestion"
            width: parent.width
            text: page.viewModel.clearQuestion
            wrapMode: Text.Wrap
            color: AppTheme.onSurfaceVariant
            Accessible.name: text
        }
        footer: DialogButtonBox {
            background: Item {}
            padding: 16
            Button {
                objectName: "clearCancel"
                text: "キャンセル"
                flat: true
                Accessible.name: text
                onClicked: clearDialog.close()
            }
            Button {
                objectName: "clearConfirm"
                text: "消去"
                flat: true
                Accessible.name: text
                onClicked: {
                    page.viewModel.clearHistory()
                    clearDialog.close()
                }
            }
        }
    }

    ColumnLayout {
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width, AppTheme.contentMaxWidth)
        spacing: 0

        SwitchRow {
            id: autoSync
            objectName: "autoSyncSwitch"
            text: "自動同期"
            subtitle: "コピーした内容を接続デバイスへ自動送信"
            checked: page.viewModel.autoSync
            Layout.fillWidth: true
            onToggled: page.viewModel.setAutoSync(autoSync.checked)
        }
        NoticeCard {
            objectName: "clipboardFocusNotice"
            visible: page.viewModel.clipboardFocusNotice.length > 0
            text: page.viewModel.clipboardFocusNotice
            Layout.fillWidth: true
            Layout.margins: 12
            onLinkClicked: page.viewModel.openClipboardFocusHelp()
        }
        MenuSeparator { Layout.fillWidth: true; topPadding: 0; bottomPadding: 0 }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            Label {
                objectName: "emptyHistory"
                visible: page.viewModel.empty
                anchors.centerIn: parent
                width: parent.width - 48
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: page.viewModel.emptyText
                color: AppTheme.onSurfaceVariant
                Accessible.name: text
            }

            ListView {
                id: list
                objectName: "historyList"
                anchors.fill: parent
                visible: !page.viewModel.empty
                clip: true
                model: page.viewModel.history
                reuseItems: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                Accessible.role: Accessible.List
                Accessible.name: "クリップボード履歴"
                delegate: HistoryRow {}
            }
        }
    }

    // One history item: its kind, its text or picture, where it came from, and its actions.
    component HistoryRow: Item {
        id: row
        required property int index
        required property string itemId
        required property string contentType
        required property string text
        required property string sourceDevice
        required property int imageWidth
        required property int imageHeight
        readonly property bool isImage: row.contentType === "image"
        readonly property bool isUrl: row.contentType === "url"
        readonly property string gist: row.isImage ? "画像" : row.text.replace(/\s+/g, " ").trim().slice(0, 30)
        readonly property string origin: row.sourceDevice.length > 0 ? row.sourceDevice + " から" : "このデバイス"

        objectName: "historyRow" + row.index
        width: row.ListView.view.width
        height: Math.max(body.implicitHeight, actions.implicitHeight) + 16
        Accessible.role: Accessible.ListItem
        Accessible.name: (row.isImage ? "画像" : row.text) + " " + row.origin

        Icon {
            id: typeIcon
            objectName: "typeIcon" + row.index
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            name: row.isUrl ? "link" : row.isImage ? "image" : "text_snippet"
            color: AppTheme.onSurfaceVariant
        }
        // Plain positioners, not layouts: the picture's size follows the column's width, which
        // a layout would be recomputing in the same pass.
        Column {
            id: body
            anchors.left: typeIcon.right
            anchors.leftMargin: 16
            anchors.right: actions.left
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4

            Label {
                objectName: "itemText" + row.index
                visible: !row.isImage
                width: body.width
                text: row.text
                textFormat: Text.PlainText
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                maximumLineCount: 2
                elide: Text.ElideRight
                color: AppTheme.onSurface
                font.pixelSize: 15
                Accessible.name: text
            }
            Image {
                id: picture
                // The size comes from the PNG header, so the row does not jump when the picture
                // arrives; other formats take their size once decoded.
                readonly property bool sized: row.imageWidth > 0 && row.imageHeight > 0
                readonly property int shownWidth: Math.max(1, Math.floor(picture.sized ? Math.min(row.imageWidth, body.width) : body.width))
                readonly property int shownHeight: picture.sized ? Math.max(1, Math.floor(row.imageHeight * picture.shownWidth / row.imageWidth)) : 0
                objectName: "itemImage" + row.index
                visible: row.isImage && picture.status !== Image.Error
                source: row.isImage ? "image://clipboard/" + row.itemId : ""
                asynchronous: true
                fillMode: Image.PreserveAspectFit
                horizontalAlignment: Image.AlignLeft
                sourceSize.width: picture.shownWidth
                sourceSize.height: picture.shownHeight
                width: picture.sized ? picture.shownWidth : Math.min(picture.implicitWidth, body.width)
                height: picture.sized ? picture.shownHeight : Math.max(picture.implicitHeight, 48)
                Accessible.role: Accessible.Graphic
                Accessible.name: "画像"
                Rectangle {
                    anchors.fill: parent
                    visible: picture.status !== Image.Ready
                    radius: 4
                    color: AppTheme.surfaceVariant
                }
            }
            Label {
                objectName: "imageFallback" + row.index
                visible: row.isImage && picture.status === Image.Error
                text: "画像"
                color: AppTheme.onSurface
                font.pixelSize: 15
                Accessible.name: text
            }
            Label {
                objectName: "itemSource" + row.index
                width: body.width
                text: row.origin
                color: AppTheme.onSurfaceVariant
                font.pixelSize: 13
                elide: Text.ElideRight
                Accessible.name: text
            }
        }
        Row {
            id: actions
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            ToolButton {
                objectName: "openButton" + row.index
                visible: row.isUrl
                Accessible.name: "ブラウザで開く: " + row.gist
                ToolTip.text: "ブラウザで開く"
                ToolTip.visible: hovered
                ToolTip.delay: 500
                contentItem: Icon { name: "open_in_new"; size: 20; color: AppTheme.onSurfaceVariant }
                onClicked: page.viewModel.openItem(row.itemId)
            }
            ToolButton {
                objectName: "copyButton" + row.index
                // Which item: a screen reader user hears every row's button.
                Accessible.name: "コピー: " + row.gist
                ToolTip.text: "コピー"
                ToolTip.visible: hovered
                ToolTip.delay: 500
                contentItem: Icon { name: "content_copy"; size: 20; color: AppTheme.onSurfaceVariant }
                onClicked: page.viewModel.copyItem(row.itemId)
            }
        }
        Rectangle {
            visible: row.index < row.ListView.view.count - 1
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: AppTheme.outlineVariant
        }
    }
}
