pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvex

// "ファイル転送": targets, files to send (picked or dropped; folders zipped first), the send
// button, and the progress of every transfer.
Page {
    id: page
    required property TransferScreenModel viewModel
    objectName: "transferScreen"
    // The page reads as its screen when it has the focus.
    title: "ファイル転送"
    background: Rectangle { color: AppTheme.background }
    header: AppBar {
        title: page.title
        canGoBack: true
        onBackClicked: page.viewModel.back()
        ToolButton {
            objectName: "transferHistoryButton"
            Accessible.name: "送受信の履歴"
            ToolTip.text: "送受信の履歴"
            ToolTip.visible: hovered
            ToolTip.delay: 500
            contentItem: Icon { name: "history" }
            onClicked: page.viewModel.openHistory()
        }
    }

    Flickable {
        objectName: "transferScroll"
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

            Label {
                visible: page.viewModel.hasTargets
                text: "送信先（複数選択可）"
                font.weight: Font.Medium
                color: AppTheme.onSurface
                Accessible.name: text
            }
            Flow {
                visible: page.viewModel.hasTargets
                spacing: 8
                Layout.fillWidth: true
                Repeater {
                    model: page.viewModel.targets
                    delegate: Chip {
                        required property string deviceId
                        required property string deviceName
                        required property bool selected
                        required property int index
                        objectName: "targetChip" + index
                        text: deviceName
                        checked: selected
                        onClicked: page.viewModel.toggleTarget(deviceId)
                    }
                }
                Chip {
                    objectName: "allChip"
                    visible: page.viewModel.allChipLabel.length > 0
                    text: page.viewModel.allChipLabel
                    checked: false
                    onClicked: page.viewModel.toggleAll()
                }
            }
            Card {
                objectName: "noTargets"
                visible: !page.viewModel.hasTargets
                Layout.fillWidth: true
                Label {
                    width: parent.width
                    text: "接続中のデバイスがありません。先にペアリングしてください。"
                    wrapMode: Text.Wrap
                    color: AppTheme.onSurfaceVariant
                    Accessible.name: text
                }
            }

            Rectangle {
                id: dropBox
                objectName: "dropArea"
                Layout.fillWidth: true
                implicitHeight: Math.max(180, pickArea.implicitHeight + 32)
                radius: AppTheme.cardRadius
                color: page.viewModel.dragging ? AppTheme.primaryContainer : AppTheme.surface
                border.width: page.viewModel.dragging ? 2 : 1
                border.color: page.viewModel.dragging ? AppTheme.primary : AppTheme.outlineVariant

                DropArea {
                    anchors.fill: parent
                    onEntered: (drag) => { drag.accept(Qt.CopyAction); page.viewModel.setDragging(true) }
                    onExited: page.viewModel.setDragging(false)
                    onDropped: (drop) => { page.viewModel.drop(drop.urls); drop.accept(Qt.CopyAction) }
                }

                ColumnLayout {
                    visible: page.viewModel.zipping
                    anchors.centerIn: parent
                    spacing: 10
                    BusyIndicator { running: page.viewModel.zipping; Layout.alignment: Qt.AlignHCenter; Accessible.name: "圧縮中" }
                    Label { text: "フォルダを圧縮しています…"; color: AppTheme.onSurface; Layout.alignment: Qt.AlignHCenter; Accessible.name: text }
                    Button {
                        objectName: "cancelZipping"
                        text: "キャンセル"
                        flat: true
                        Layout.alignment: Qt.AlignHCenter
                        Accessible.name: text
                        onClicked: page.viewModel.cancelZipping()
                    }
                }
                ColumnLayout {
                    id: pickArea
                    visible: !page.viewModel.zipping
                    anchors.centerIn: parent
                    width: parent.width - 32
                    spacing: 10
                    Icon {
                        name: page.viewModel.dragging ? "download" : "upload_file"
                        size: 36
                        color: AppTheme.primary
                        Layout.alignment: Qt.AlignHCenter
                    }
                    Label {
                        objectName: "dropText"
                        text: page.viewModel.dragging ? "ここで離してください" : "ファイル・フォルダをここにドロップ"
                        color: AppTheme.onSurfaceVariant
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                        Accessible.name: text
                    }
                    // Side by side where both fit whole, one above the other otherwise.
                    GridLayout {
                        columns: dropBox.width - 32 >= pickFiles.implicitWidth + pickFolder.implicitWidth + 8 ? 2 : 1
                        rowSpacing: 8
                        columnSpacing: 8
                        Layout.alignment: Qt.AlignHCenter
                        FilledButton {
                            id: pickFiles
                            Layout.fillWidth: true
                            objectName: "pickFilesButton"
                            text: "ファイルを選択"
                            iconName: "description"
                            outlined: true
                            onClicked: page.viewModel.pickFiles()
                        }
                        FilledButton {
                            id: pickFolder
                            Layout.fillWidth: true
                            objectName: "pickFolderButton"
                            text: "フォルダを選択"
                            iconName: "folder"
                            outlined: true
                            onClicked: page.viewModel.pickFolder()
                        }
                    }
                }
            }

            // Rows are made only as they come into view: thousands of files handed over at once
            // must not hold the window. Long lists scroll in a box of their own.
            ListView {
                id: fileList
                objectName: "fileList"
                model: page.viewModel.files
                visible: count > 0
                spacing: 8
                clip: true
                // Scrolls only when the rows need more than the box's greatest height (comparing
                // with its current height would flag a list that just fits).
                readonly property real greatestHeight: 360
                interactive: contentHeight > greatestHeight
                boundsBehavior: Flickable.StopAtBounds
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(contentHeight, greatestHeight)
                // Always shown while there is more than the box holds: a cut-off row alone
                // does not say that the list goes on.
                ScrollBar.vertical: ScrollBar { policy: fileList.interactive ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded }
                Accessible.role: Accessible.List
                Accessible.name: "送信するファイル"
                delegate: RowLayout {
                    id: fileRow
                    required property string fileId
                    required property string title
                    required property string sizeText
                    required property bool inFolder
                    required property int index
                    objectName: "fileRow" + index
                    spacing: 12
                    width: ListView.view.width - (fileList.interactive ? 12 : 0) // clear of the scroll bar
                    Accessible.role: Accessible.ListItem
                    Accessible.name: fileRow.title + " " + fileRow.sizeText
                    Icon { name: fileRow.inFolder ? "folder" : "insert_drive_file"; color: AppTheme.primary }
                    ColumnLayout {
                        spacing: 0
                        Layout.fillWidth: true
                        Label { objectName: "fileTitle"; text: fileRow.title; elide: Text.ElideMiddle; color: AppTheme.onSurface; Layout.fillWidth: true; Accessible.name: text }
                        Label { objectName: "fileSize"; text: fileRow.sizeText; font.pixelSize: 13; color: AppTheme.onSurfaceVariant; Accessible.name: text }
                    }
                    ToolButton {
                        objectName: "removeFile" + fileRow.index
                        Accessible.name: "削除: " + fileRow.title
                        contentItem: Icon { name: "close" }
                        onClicked: page.viewModel.removeFile(fileRow.fileId)
                    }
                }
            }
            Label {
                objectName: "totalText"
                visible: page.viewModel.hasFiles
                text: page.viewModel.totalText
                font.bold: true
                color: AppTheme.onSurface
                Accessible.name: text
            }

            FilledButton {
                objectName: "sendButton"
                text: page.viewModel.sendLabel
                iconName: "send"
                busy: page.viewModel.sending
                enabled: page.viewModel.canSend
                Layout.fillWidth: true
                onClicked: page.viewModel.send()
            }
            Label {
                objectName: "needsTarget"
                visible: page.viewModel.needsTarget
                text: "送信先を選択してください"
                color: AppTheme.onSurfaceVariant
                font.pixelSize: 13
                Layout.alignment: Qt.AlignHCenter
                Accessible.name: text
            }
            // The receiver has to accept first: say so, and let the offer be withdrawn.
            RowLayout {
                objectName: "awaitingAnswer"
                visible: page.viewModel.awaitingAnswer
                spacing: 8
                Layout.fillWidth: true
                Label {
                    text: "相手の承認を待っています…"
                    color: AppTheme.onSurface
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                    Accessible.name: text
                }
                Button {
                    objectName: "cancelSend"
                    text: "キャンセル"
                    flat: true
                    Accessible.name: text
                    onClicked: page.viewModel.cancelSend()
                }
            }

            Rectangle { height: 1; color: AppTheme.outlineVariant; Layout.fillWidth: true; Layout.topMargin: 8 }
            RowLayout {
                Layout.fillWidth: true
                Label {
                    text: "転送状況"
                    font.pixelSize: 16
                    font.weight: Font.Medium
                    color: AppTheme.onSurface
                    Layout.fillWidth: true
                    Accessible.name: text
                }
                Button {
                    objectName: "openSaveFolder"
                    text: "保存先を開く"
                    flat: true
                    Accessible.name: text
                    contentItem: RowLayout {
                        spacing: 6
                        Icon { name: "folder_open"; size: 18; color: AppTheme.primary }
                        Label { text: "保存先を開く"; color: AppTheme.primary }
                    }
                    onClicked: page.viewModel.openSaveFolder()
                }
            }
            TransferProgressView {
                sessions: page.viewModel.sessions
                onRemoveRequested: transferId => page.viewModel.removeTransfer(transferId)
                onCancelRequested: transferId => page.viewModel.cancelTransfer(transferId)
                Layout.fillWidth: true
            }
        }
    }
}
