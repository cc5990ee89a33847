import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvex

// "ペアリングの確認": a peer pairs by PIN; both screens must show the same six digits. A tap
// outside does not close it; there is no time limit.
AppDialog {
    id: dialog
    required property PinApprovalRequest request
    // Kept apart from the request, which ends as soon as it is answered.
    property string message
    property string code
    Component.onCompleted: {
        dialog.message = dialog.request.message
        dialog.code = dialog.request.code
    }
    objectName: "pinApprovalDialog"
    title: "ペアリングの確認"
    closePolicy: Popup.NoAutoClose
    onCancelRequested: if (dialog.request) dialog.request.refuse() // Escape refuses

    onClosed: if (dialog.request) dialog.request.dismiss() // nothing, unless a button answered
    // The device went away before the answer.
    Connections {
        target: dialog.request
        function onWithdrawn(): void { dialog.close() }
    }

    ColumnLayout {
        width: parent.width
        spacing: 12
        Label {
            objectName: "pinMessage"
            text: dialog.message
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Accessible.name: text
        }
        Label {
            text: "両方の画面に同じ番号が表示されていることを確認してください"
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: AppTheme.onSurfaceVariant
            Layout.fillWidth: true
            Accessible.name: text
        }
        Label {
            objectName: "pinCode"
            text: dialog.code
            font.pixelSize: 40
            font.bold: true
            font.letterSpacing: 8
            color: AppTheme.primary
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
            Accessible.name: "確認番号 " + text
        }
    }

    footer: DialogButtonBox {
        background: Item {}
        padding: 16
        Button {
            objectName: "pinRefuse"
            text: "拒否"
            flat: true
            Accessible.name: text
            onClicked: { if (dialog.request) dialog.request.refuse(); dialog.close() }
        }
        Button {
            objectName: "pinApprove"
            text: "承認"
            flat: true
            Accessible.name: text
            onClicked: { if (dialog.request) dialog.request.approve(); dialog.close() }
        }
    }
}
