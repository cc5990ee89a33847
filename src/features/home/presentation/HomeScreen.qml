pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvex

// The landing page: connection summary, paired devices, pairing buttons and the features.
Page {
    id: page
    required property HomeScreenModel viewModel
    objectName: "homeScreen"
    // The page reads as its screen when it has the focus.
    title: "Tarvex"
    background: Rectangle { color: AppTheme.background }
    header: AppBar {
        title: page.title
        ToolButton {
            objectName: "settingsButton"
            Accessible.name: "設定"
            ToolTip.text: "設定"
            contentItem: Icon { name: "settings" }
            onClicked: page.viewModel.open(Routes.settings)
        }
    }

    RenameDialog {
        id: renameDialog
        parent: Overlay.overlay
        currentName: page.viewModel.deviceName
        fieldLabel: "デバイス名"
        onSaved: (text) => page.viewModel.rename(text)
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            y: 8
            width: Math.min(parent.width - 32, AppTheme.contentMaxWidth)
            x: (parent.width - width) / 2
            spacing: 12

            Card {
                objectName: "connectionCard"
                Layout.fillWidth: true
                RowLayout {
                    width: parent.width
                    spacing: 12
                    Rectangle {
                        width: 44; height: 44; radius: 22
                        color: AppTheme.primaryContainer
                        Icon { anchors.centerIn: parent; name: "wifi_tethering"; color: AppTheme.onPrimaryContainer }
                    }
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Label {
                            text: "接続状況"
                            font.pixelSize: 16
                            font.weight: Font.Medium
                            color: AppTheme.onSurface
                            Layout.fillWidth: true
                            Accessible.name: text
                        }
                        Label {
                            objectName: "countsText"
                            text: page.viewModel.countsText
                            color: AppTheme.onSurfaceVariant
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                            Accessible.name: text
                        }
                    }
                    AbstractButton {
                        objectName: "renameButton"
                        Accessible.name: "デバイス名を変更: " + page.viewModel.deviceName
                        Layout.maximumWidth: column.width * 0.4
                        onClicked: renameDialog.open()
                        contentItem: ColumnLayout {
                            spacing: 0
                            Label {
                                objectName: "deviceName"
                                text: page.viewModel.deviceName
                                color: AppTheme.onSurface
                                elide: Text.ElideRight
                                horizontalAlignment: Text.AlignRight
                                Layout.fillWidth: true
                                Accessible.name: text
                            }
                            Icon { name: "edit"; size: 14; color: AppTheme.onSurfaceVariant; Layout.alignment: Qt.AlignRight }
                        }
                    }
                }
            }

            NoticeCard {
                objectName: "clipboardFocusNotice"
                visible: page.viewModel.clipboardFocusNotice.length > 0
                text: page.viewModel.clipboardFocusNotice
                Layout.fillWidth: true
                onLinkClicked: page.viewModel.openClipboardFocusHelp()
            }

            Card {
                objectName: "emptyDevices"
                visible: page.viewModel.pairedCount === 0
                Layout.fillWidth: true
                ColumnLayout {
                    width: parent.width
                    spacing: 8
                    Icon { name: "link_off"; size: 36; color: AppTheme.onSurfaceVariant; Layout.alignment: Qt.AlignHCenter }
                    Label {
                        text: "まだデバイスが接続されていません"
                        color: AppTheme.onSurface
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                        Accessible.name: text
                    }
                    Label {
                        text: "同じ Wi-Fi のデバイスと「近くのデバイスを探す」で接続しましょう"
                        color: AppTheme.onSurfaceVariant
                        font.pixelSize: 13
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                        Accessible.name: text
                    }
                }
            }

            Repeater {
                model: page.viewModel.devices
                delegate: Card {
                    id: row
                    required property string deviceName
                    required property string platformIcon
                    required property bool connected
                    required property int index
                    objectName: "deviceRow" + row.index
                    padding: 12
                    Layout.fillWidth: true
                    Accessible.role: Accessible.ListItem
                    Accessible.name: row.deviceName + " " + (row.connected ? "接続中" : "未接続")
                    RowLayout {
                        width: parent.width
                        spacing: 12
                        Icon { objectName: "platformIcon"; name: row.platformIcon; color: AppTheme.primary }
                        ColumnLayout {
                            spacing: 0
                            Layout.fillWidth: true
                            Label {
                                text: row.deviceName
                                color: AppTheme.onSurface
                                elide: Text.ElideRight
                                Layout.fillWidth: true
                                Accessible.name: text
                            }
                            Label {
                                objectName: "stateText"
                                text: row.connected ? "接続中" : "未接続"
                                font.pixelSize: 13
                                color: AppTheme.onSurfaceVariant
                                Accessible.name: text
                            }
                        }
                        StateDot {
                            objectName: "stateDot"
                            connected: row.connected
                            size: 10
                        }
                    }
                }
            }

            RowLayout {
                spacing: 12
                Layout.fillWidth: true
                Layout.topMargin: 4
                FilledButton {
                    objectName: "showQrButton"
                    text: "QR を表示"
                    iconName: "qr_code"
                    outlined: true
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    onClicked: page.viewModel.open(Routes.pairing)
                }
                FilledButton {
                    objectName: "scanQrButton"
                    text: "QR を読取"
                    iconName: "qr_code_scanner"
                    outlined: true
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    onClicked: page.viewModel.open(Routes.pairingScan)
                }
            }
            FilledButton {
                objectName: "nearbyButton"
                text: "近くのデバイスを探す"
                iconName: "wifi_find"
                Layout.fillWidth: true
                onClicked: page.viewModel.open(Routes.pairingNearby)
            }

            Repeater {
                model: [
                    { icon: "content_paste", title: "クリップボード", subtitle: "コピーした内容を同期", location: Routes.clipboard, name: "clipboardCard" },
                    { icon: "swap_horiz", title: "ファイル転送", subtitle: "Wi-Fi で直接送受信", location: Routes.transfer, name: "transferCard" },
                    { icon: "devices", title: "デバイス管理", subtitle: "接続済みデバイスの編集", location: Routes.devices, name: "devicesCard" }
                ]
                delegate: AbstractButton {
                    id: feature
                    required property var modelData
                    objectName: feature.modelData.name
                    Layout.fillWidth: true
                    implicitHeight: implicitContentHeight
                    Accessible.name: feature.modelData.title
                    onClicked: page.viewModel.open(feature.modelData.location)
                    contentItem: Card {
                        RowLayout {
                            width: parent.width
                            spacing: 16
                            Icon { name: feature.modelData.icon; size: 32; color: AppTheme.primary }
                            ColumnLayout {
                                spacing: 2
                                Layout.fillWidth: true
                                // Filling the column: every card's texts start on the same line.
                                Label {
                                    objectName: "featureTitle"
                                    text: feature.modelData.title
                                    font.pixelSize: 16
                                    font.weight: Font.Medium
                                    color: AppTheme.onSurface
                                    elide: Text.ElideRight
                                    Layout.fillWidth: true
                                    Accessible.name: text
                                }
                                Label {
                                    text: feature.modelData.subtitle
                                    color: AppTheme.onSurfaceVariant
                                    font.pixelSize: 13
                                    wrapMode: Text.Wrap
                                    Layout.fillWidth: true
                                    Accessible.name: text
                                }
                            }
                            Icon { name: "chevron_right"; color: AppTheme.onSurfaceVariant }
                        }
                    }
                }
            }
        }
    }
}
