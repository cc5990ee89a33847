pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvex

// "ファイルを受信しますか？": who offers what; closing it any other way refuses.
AppDialog {
    id: dialog
    required property ReceiveRequest request
    // Kept apart from the request, which ends as soon as it is answered.
    property string senderLine
    property var fileLines: []
    property string moreLine
    property string totalLine
    Component.onCompleted: {
        dialog.senderLine = dialog.request.senderLine
        dialog.fileLines = dialog.request.fileLines
        dialog.moreLine = dialog.request.moreLine
        dialog.totalLine = dialog.request.totalLine
    }
    objectName: "receiveDialog"
    title: "ファイルを受信しますか？"
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    onCancelRequested: if (dialog.request) dialog.request.refuse() // Escape refuses
    onClosed: if (dialog.request) dialog.request.dismiss() // refused, unless a button answered
    // Answered elsewhere (a desktop notification): nothing left to ask.
    Connections {
        target: dialog.request
        function onAnswered(): void { dialog.close() }
    }

    ColumnLayout {
        width: parent.width
        spacing: 6
        Label {
            objectName: "receiveSender"
            text: dialog.senderLine
            font.weight: Font.Medium
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Accessible.name: text
        }
        Repeater {
            model: dialog.fileLines
            delegate: Label {
                required property string modelData
                required property int index
                objectName: "receiveFile" + index
                text: modelData
                elide: Text.ElideRight
                color: AppTheme.onSurfaceVariant
                Layout.fillWidth: true
                Accessible.name: text
            }
        }
        Label {
            objectName: "receiveMore"
            visible: dialog.moreLine.length > 0
            text: dialog.moreLine
            color: AppTheme.onSurfaceVariant
            Accessible.name: text
        }
        Label {
            objectName: "receiveTotal"
            text: dialog.totalLine
            font.weight: Font.Medium
            Layout.topMargin: 6
            Accessible.name: text
        }
    }

    footer: DialogButtonBox {
        background: Item {}
        padding: 16
        Button {
            objectName: "receiveRefuse"
            text: "拒否"
            flat: true
            Accessible.name: text
            onClicked: { if (dialog.request) dialog.request.refuse(); dialog.close() }
        }
        Button {
            objectName: "receiveAccept"
            text: "受信する"
            flat: true
            Accessible.name: text
            onClicked: { if (dialog.request) dialog.request.accept(); dialog.close() }
        }
    }
}
