pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import QtQuick.Layouts
import Tarvex

// "近くのデバイスを探す": devices on the same network that are not paired yet. A tap on a row
// starts a PIN pairing and opens its dialog.
Page {
    id: page
    required property NearbyDevicesScreenModel viewModel
    objectName: "nearbyDevicesScreen"
    // The page reads as its screen when it has the focus.
    title: "近くのデバイスを探す"
    background: Rectangle { color: AppTheme.background }
    header: AppBar {
        title: page.title
        canGoBack: true
        onBackClicked: page.viewModel.back()
    }

    Connections {
        target: page.viewModel
        function onPinPairingOpened(dialog: PinPairingDialog): void {
            const shown = pinPairingDialog.createObject(page.Overlay.overlay, { pairing: dialog }) as T.Popup
            shown.open()
        }
    }

    Connections {
        target: page.viewModel
        function onFound(deviceName: string): void { addressDialog.close() }
    }

    AppDialog {
        id: addressDialog
        objectName: "addressDialog"
        parent: page.Overlay.overlay
        title: "IP アドレスで接続"
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onAboutToShow: {
            page.viewModel.clearProbeError()
            addressField.text = ""
            addressField.forceActiveFocus()
        }

        ColumnLayout {
            width: parent.width
            spacing: 8
            Label {
                text: "相手のデバイスの IPv4 アドレスを入力してください"
                color: AppTheme.onSurfaceVariant
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Accessible.name: text
            }
            OutlinedField {
                id: addressField
                objectName: "addressField"
                placeholderText: "192.168.1.20"
                inputMethodHints: Qt.ImhPreferNumbers
                Layout.fillWidth: true
                Accessible.name: "IP アドレス"
                onAccepted: page.viewModel.connectByAddress(addressField.text)
            }
            Label {
                objectName: "addressError"
                visible: text.length > 0
                text: page.viewModel.probeError
                color: AppTheme.error
                font.pixelSize: 13
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Accessible.name: text
            }
        }

        footer: DialogButtonBox {
            background: Item {}
            padding: 16
            Button {
                objectName: "addressCancel"
                text: "キャンセル"
                flat: true
                Accessible.name: text
                onClicked: addressDialog.close()
            }
            Button {
                objectName: "addressConnect"
                text: page.viewModel.probing ? "問い合わせ中…" : "接続"
                enabled: !page.viewModel.probing
                flat: true
                Accessible.name: text
                onClicked: page.viewModel.connectByAddress(addressField.text)
            }
        }
    }

    Component {
        id: pinPairingDialog
        PinPairingView {
            onClosed: destroy()
        }
    }

    ListView {
        id: list
        objectName: "nearbyList"
        anchors.top: parent.top
        anchors.bottom: nearbyFooter.top
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width, AppTheme.contentMaxWidth)
        visible: !page.viewModel.empty
        clip: true
        model: page.viewModel.devices
        Accessible.role: Accessible.List
        Accessible.name: "近くのデバイス"
        ScrollBar.vertical: ScrollBar {}
        delegate: ItemDelegate {
            id: row
            required property string deviceId
            required property string deviceName
            required property string platform
            required property string platformIcon
            required property string address
            required property int index
            readonly property string subtitle: row.platform + " · " + row.address
            objectName: "nearbyRow" + row.index
            width: ListView.view.width
            padding: 16
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.ListItem
            Accessible.name: row.deviceName + " " + row.subtitle
            onClicked: page.viewModel.pair(row.deviceId)
            contentItem: RowLayout {
                spacing: 16
                Icon { objectName: "platformIcon"; name: row.platformIcon; color: AppTheme.primary }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Label {
                        objectName: "nearbyName"
                        text: row.deviceName
                        font.pixelSize: 16
                        color: AppTheme.onSurface
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                        Accessible.name: text
                    }
                    Label {
                        objectName: "nearbySubtitle"
                        text: row.subtitle
                        font.pixelSize: 13
                        color: AppTheme.onSurfaceVariant
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                        Accessible.name: text
                    }
                }
                Icon { name: "chevron_right"; color: AppTheme.onSurfaceVariant }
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

    ColumnLayout {
        objectName: "nearbySearching"
        visible: page.viewModel.empty && page.viewModel.searching
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 12
        BusyIndicator {
            running: parent.visible
            Layout.alignment: Qt.AlignHCenter
            Accessible.name: "検索中"
        }
        Label {
            text: "近くのデバイスを探しています…"
            color: AppTheme.onSurface
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Accessible.name: text
        }
    }

    ColumnLayout {
        objectName: "nearbyEmpty"
        visible: page.viewModel.empty && !page.viewModel.searching
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 12
        Icon { name: "wifi_find"; size: 56; color: AppTheme.onSurfaceVariant; Layout.alignment: Qt.AlignHCenter }
        Label {
            text: "同じ Wi-Fi 上でTarvexが起動しているデバイスが見つかりません"
            color: AppTheme.onSurface
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Accessible.name: text
        }
        Label {
            text: "相手のデバイスでもTarvexを起動してください"
            color: AppTheme.onSurfaceVariant
            font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Accessible.name: text
        }
    }

    // Below the content and declared after it: Tab reaches it after the content, as it is
    // read (a page's footer would come first).
    // Networks that let no broadcast or multicast through: the user names the other device.
    Rectangle {
        id: nearbyFooter
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        color: AppTheme.background
        implicitHeight: actions.implicitHeight + 24
        ColumnLayout {
            id: actions
            anchors.centerIn: parent
            spacing: 4
            FilledButton {
                objectName: "connectByAddressButton"
                text: "IP アドレスで接続"
                iconName: "lan"
                outlined: true
                Layout.alignment: Qt.AlignHCenter
                onClicked: addressDialog.open()
            }
            Button {
                objectName: "diagnosisLink"
                text: "デバイスが見つかりませんか？"
                flat: true
                Layout.alignment: Qt.AlignHCenter
                Accessible.name: text
                onClicked: page.viewModel.openDiagnosis()
            }
        }
    }
}
