pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvex

// Every transfer, earlier ones first: the peer and direction, file count and status, the
// overall percentage and bar, sizes, speed and time left while it runs (and which file, of
// several), a cancel button while it runs, and one bar per file.
ColumnLayout {
    id: view
    required property var sessions
    signal removeRequested(string transferId)
    signal cancelRequested(string transferId)
    spacing: 8

    Label {
        objectName: "noTransfers"
        visible: sessionRepeater.count === 0
        text: "転送はありません"
        color: AppTheme.onSurfaceVariant
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 8
        Accessible.name: text
    }

    Repeater {
        id: sessionRepeater
        model: view.sessions
        delegate: Card {
            id: card
            required property bool outgoing
            required property int fileCount
            required property string statusLabel
            required property int percent
            required property real progress
            required property var files
            required property string transferId
            required property bool removable
            required property bool cancellable
            required property string peerLine
            required property string peerName
            required property string sizeLine
            required property string rateLine
            required property string currentFile
            required property int moreFiles
            required property int index
            objectName: "sessionCard" + card.index
            padding: 12
            Layout.fillWidth: true
            Accessible.role: Accessible.ListItem
            Accessible.name: (card.outgoing ? "送信 " : "受信 ") + card.peerName + " " + card.fileCount + " 件 ・ "
                             + card.statusLabel + " " + card.percent + "%"
            ColumnLayout {
                width: parent.width
                spacing: 6
                RowLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    Icon { name: card.outgoing ? "upload" : "download"; color: AppTheme.primary }
                    Label {
                        objectName: "sessionPeer"
                        text: card.peerLine
                        font.weight: Font.Medium
                        color: AppTheme.onSurface
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                        Accessible.name: (card.outgoing ? "送信先 " : "送信元 ") + card.peerName
                    }
                    Label {
                        objectName: "sessionPercent"
                        text: card.percent + "%"
                        color: AppTheme.onSurfaceVariant
                        Accessible.name: text
                    }
                    ToolButton {
                        objectName: "cancelTransfer"
                        visible: card.cancellable
                        Accessible.name: "転送をキャンセル: " + (card.files.length > 0 ? card.files[0].name : "")
                                         + (card.fileCount > 1 ? " ほか " + (card.fileCount - 1) + " 件" : "")
                        ToolTip.text: "転送をキャンセル"
                        ToolTip.visible: hovered
                        ToolTip.delay: 500
                        contentItem: Icon { name: "cancel"; size: 20; color: AppTheme.onSurfaceVariant }
                        onClicked: view.cancelRequested(card.transferId)
                    }
                    ToolButton {
                        objectName: "removeTransfer"
                        visible: card.removable
                        // Which transfer goes: its first file, and how many more.
                        Accessible.name: "一覧から削除: " + (card.files.length > 0 ? card.files[0].name : "")
                                         + (card.fileCount > 1 ? " ほか " + (card.fileCount - 1) + " 件" : "")
                        ToolTip.text: "一覧から削除"
                        ToolTip.visible: hovered
                        ToolTip.delay: 500
                        contentItem: Icon { name: "delete"; size: 20; color: AppTheme.onSurfaceVariant }
                        onClicked: view.removeRequested(card.transferId)
                    }
                }
                ProgressBar {
                    value: card.progress
                    Layout.fillWidth: true
                    Accessible.name: "全体の進捗 " + card.percent + "%"
                }
                RowLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    Label {
                        objectName: "sessionSummary"
                        text: card.fileCount + " 件 ・ " + card.statusLabel
                        font.pixelSize: 13
                        color: AppTheme.onSurface
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                        Accessible.name: text
                    }
                    Label {
                        objectName: "sessionSizes"
                        text: card.sizeLine
                        font.pixelSize: 13
                        color: AppTheme.onSurfaceVariant
                        Accessible.name: text
                    }
                }
                Label {
                    objectName: "sessionRate"
                    visible: card.rateLine.length > 0
                    text: card.rateLine
                    font.pixelSize: 13
                    color: AppTheme.onSurfaceVariant
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                    Accessible.name: text
                }
                Label {
                    objectName: "sessionCurrentFile"
                    visible: card.currentFile.length > 0
                    text: card.currentFile
                    font.pixelSize: 13
                    color: AppTheme.onSurfaceVariant
                    elide: Text.ElideMiddle
                    Layout.fillWidth: true
                    Accessible.name: "転送中のファイル " + text
                }
                Repeater {
                    model: card.files
                    delegate: ColumnLayout {
                        id: fileRow
                        required property var modelData
                        spacing: 2
                        Layout.fillWidth: true
                        Label {
                            text: fileRow.modelData.name
                            font.pixelSize: 13
                            color: AppTheme.onSurfaceVariant
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                            Accessible.name: text
                        }
                        ProgressBar {
                            value: fileRow.modelData.progress
                            Layout.fillWidth: true
                            Accessible.name: fileRow.modelData.name + " の進捗"
                        }
                    }
                }
                Label {
                    objectName: "sessionMoreFiles"
                    visible: card.moreFiles > 0
                    text: "ほか " + card.moreFiles + " 件"
                    font.pixelSize: 13
                    color: AppTheme.onSurfaceVariant
                    Accessible.name: text
                }
            }
        }
    }
}
