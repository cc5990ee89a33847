import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvex

// The connecting side of a PIN pairing: "接続中…", then the code both screens must show
// until the other device approves. Not closed by a tap outside; closes itself when the
// pairing ends or is cancelled.
AppDialog {
    id: dialog
    required property PinPairingDialog pairing
    objectName: "pinPairingDialog"
    title: dialog.pairing ? dialog.pairing.title : ""
    closePolicy: Popup.NoAutoClose
    // Escape cancels, where "キャンセル" is offered.
    cancellable: dialog.pairing !== null && dialog.pairing.canCancel
    onCancelRequested: dialog.pairing.cancel()
    // Closed at once: on success the screen beneath goes away in the same moment, and a
    // half-finished exit would leave the window dimmed and blocked.
    exit: Transition {}

    Connections {
        target: dialog.pairing
        function onClosed(): void { dialog.close() }
    }

    ColumnLayout {
        width: parent.width
        spacing: 16
        Label {
            objectName: "pinPairingConnecting"
            visible: dialog.pairing && dialog.pairing.phase === PinPairingDialog.Connecting
            text: dialog.pairing ? dialog.pairing.deviceName + " に接続しています" : ""
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Accessible.name: text
        }
        Label {
            objectName: "pinPairingCode"
            visible: dialog.pairing && dialog.pairing.phase === PinPairingDialog.AwaitingApproval && dialog.pairing.code.length > 0
            text: dialog.pairing ? dialog.pairing.code : ""
            font.pixelSize: 40
            font.bold: true
            font.letterSpacing: 8
            color: AppTheme.primary
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
            Accessible.name: "確認番号 " + text
        }
        Label {
            visible: dialog.pairing && dialog.pairing.phase === PinPairingDialog.AwaitingApproval && dialog.pairing.code.length > 0
            text: "相手のデバイスに同じ番号が表示されていることを確認し、相手が「承認」を押すまでお待ちください"
            color: AppTheme.onSurfaceVariant
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Accessible.name: text
        }
        BusyIndicator {
            running: dialog.visible
            Layout.alignment: Qt.AlignHCenter
            Accessible.name: "処理中"
        }
    }

    footer: DialogButtonBox {
        background: Item {}
        padding: 16
        visible: dialog.pairing && dialog.pairing.canCancel
        Button {
            objectName: "pinPairingCancel"
            text: "キャンセル"
            flat: true
            Accessible.name: text
            onClicked: dialog.pairing.cancel()
        }
    }
}
