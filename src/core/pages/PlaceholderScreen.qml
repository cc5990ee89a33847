import QtQuick
import QtQuick.Controls
import Tarvex

// A screen still to be built: its title and the way back.
Page {
    id: page
    required property PlaceholderScreen viewModel
    objectName: "placeholderScreen"
    background: Rectangle { color: AppTheme.background }
    header: AppBar {
        title: page.viewModel.title
        canGoBack: true
        onBackClicked: page.viewModel.back()
    }
    Label {
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: "この画面は準備中です"
        color: AppTheme.onSurfaceVariant
        Accessible.name: text
    }
}
