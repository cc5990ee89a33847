import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvex

// A location without a screen; the button goes home.
Page {
    id: page
    required property ErrorScreenModel viewModel
    objectName: "errorScreen"
    title: "ページが見つかりません"
    background: Rectangle { color: AppTheme.background }
    header: AppBar { title: page.title }
    ColumnLayout {
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 16
        Icon { name: "error_outline"; size: 48; color: AppTheme.error; Layout.alignment: Qt.AlignHCenter }
        Label {
            text: page.viewModel.location
            color: AppTheme.onSurfaceVariant
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WrapAnywhere
            Layout.fillWidth: true
            Accessible.name: text
        }
        FilledButton {
            objectName: "errorHomeButton"
            text: "ホームへ戻る"
            iconName: "home"
            Layout.alignment: Qt.AlignHCenter
            onClicked: page.viewModel.goHome()
        }
    }
}
