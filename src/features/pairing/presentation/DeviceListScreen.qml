pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvex

// "デバイス管理": the paired devices with a live connection dot and the device's own switches
// (files accepted without asking, clipboard synced); each row's menu renames the device here
// or removes the pairing after asking.
Page {
    id: page
    required property DeviceListScreenModel viewModel
    objectName: "deviceListScreen"
    // The page reads as its screen when it has the focus.
    title: "デバイス管理"
    background: Rectangle { color: AppTheme.background }
    header: AppBar {
        title: page.title
        canGoBack: true
        onBackClicked: page.viewModel.back()
    }

    RenameDialog {
        id: renameDialog
        property string deviceId
        parent: Overlay.overlay
        title: "名前を変更"
        onSaved: (text) => page.viewModel.rename(renameDialog.deviceId, text)
    }

    AppDialog {
        id: removeDialog
        property string deviceId
        objectName: "removeDialog"
        parent: Overlay.overlay
        title: "デバイスを削除"
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        ColumnLayout {
            width: parent.width
            spacing: 12
            Label {
                text: "このデバイスとのペアリングを解除します。よろしいですか？"
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
                Layout.fillWidth: true
                Accessible.name: text
            }
            // Removal is local: the other device keeps its pairing until it is removed there.
            Label {
                objectName: "removeOtherSide"
                text: "相手のデバイスでも、このデバイスを削除してください。"
                wrapMode: Text.Wrap
                font.pixelSize: 13
                color: AppTheme.onSurfaceVariant
                Layout.fillWidth: true
                Accessible.name: text
            }
        }
        footer: DialogButtonBox {
            background: Item {}
            padding: 16
            Button {
                objectName: "removeCancel"
                text: "キャンセル"
                flat: true
                Accessible.name: text
                onClicked: removeDialog.close()
            }
            Button {
                objectName: "removeConfirm"
                text: "削除"
                flat: true
                Accessible.name: text
                onClicked: {
                    page.viewModel.remove(removeDialog.deviceId)
                    removeDialog.close()
                }
            }
        }
    }

    ListView {
        id: list
        objectName: "deviceList"
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width, AppTheme.contentMaxWidth)
        visible: !page.viewModel.empty
        clip: true
        model: page.viewModel.devices
        Accessible.role: Accessible.List
        Accessible.name: "登録済みデバイス"
        ScrollBar.vertical: ScrollBar {}
        delegate: Item {
            id: row
            required property string deviceId
            required property string deviceName
            required property string platform
            required property string address
            required property bool connected
            required property bool autoReceive
            required property bool clipboardSync
            required property int index
            readonly property string subtitle: row.platform + " ・ " + row.address
            objectName: "deviceListRow" + row.index
            width: ListView.view.width
            implicitHeight: rowColumn.implicitHeight + 12
            Accessible.role: Accessible.ListItem
            Accessible.name: row.deviceName + " " + (row.connected ? "接続中" : "未接続") + " " + row.subtitle

            ColumnLayout {
                id: rowColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.topMargin: 12
                spacing: 0
                RowLayout {
                    id: content
                    Layout.fillWidth: true
                    Layout.leftMargin: 20
                    Layout.rightMargin: 4
                    spacing: 16
                    StateDot {
                        objectName: "stateDot"
                        connected: row.connected
                    }
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Label {
                            objectName: "deviceListName"
                            text: row.deviceName
                            font.pixelSize: 16
                            color: AppTheme.onSurface
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                            Accessible.name: text
                        }
                        Label {
                            objectName: "deviceListSubtitle"
                            text: row.subtitle
                            font.pixelSize: 13
                            color: AppTheme.onSurfaceVariant
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                            Accessible.name: text
                        }
                    }
                    ToolButton {
                        id: menuButton
                        objectName: "deviceMenuButton" + row.index
                        Accessible.name: "メニュー: " + row.deviceName
                        contentItem: Icon { name: "more_vert" }
                        onClicked: menu.open()
                        Menu {
                            id: menu
                            objectName: "deviceMenu" + row.index
                            y: menuButton.height
                            MenuItem {
                                objectName: "renameItem" + row.index
                                text: "名前を変更"
                                Accessible.name: text
                                onTriggered: {
                                    renameDialog.deviceId = row.deviceId
                                    renameDialog.currentName = row.deviceName
                                    renameDialog.open()
                                }
                            }
                            MenuItem {
                                objectName: "deleteItem" + row.index
                                text: "削除"
                                Accessible.name: text
                                onTriggered: {
                                    removeDialog.deviceId = row.deviceId
                                    removeDialog.open()
                                }
                            }
                        }
                    }
                }
                SwitchRow {
                    id: autoReceiveSwitch
                    objectName: "autoReceiveSwitch" + row.index
                    text: "ファイルを自動で受信"
                    subtitle: "確認せずに保存先へ受信します"
                    checked: row.autoReceive
                    leftPadding: 60
                    Layout.fillWidth: true
                    Accessible.name: text + ": " + row.deviceName
                    onToggled: page.viewModel.setAutoReceive(row.deviceId, autoReceiveSwitch.checked)
                }
                SwitchRow {
                    id: clipboardSyncSwitch
                    objectName: "clipboardSyncSwitch" + row.index
                    text: "クリップボードを同期"
                    checked: row.clipboardSync
                    leftPadding: 60
                    Layout.fillWidth: true
                    Accessible.name: text + ": " + row.deviceName
                    onToggled: page.viewModel.setClipboardSync(row.deviceId, clipboardSyncSwitch.checked)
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

    Label {
        objectName: "devicesEmpty"
        visible: page.viewModel.empty
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: "登録済みデバイスはありません"
        color: AppTheme.onSurfaceVariant
        Accessible.name: text
    }
}
