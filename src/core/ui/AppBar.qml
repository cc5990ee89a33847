pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvex

// The bar above every screen: the centred title, a back button when the screen can go back,
// and the screen's own actions at the end.
ToolBar {
    id: bar
    property string title
    property bool canGoBack: false
    default property alias actions: trailing.data
    signal backClicked()

    implicitHeight: 56
    background: Rectangle { color: AppTheme.background }

    ToolButton {
        id: backButton
        objectName: "backButton"
        visible: bar.canGoBack
        anchors.left: parent.left
        anchors.leftMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        Accessible.name: "戻る"
        contentItem: Icon { name: "arrow_back" }
        onClicked: bar.backClicked()
    }
    Label {
        anchors.centerIn: parent
        width: parent.width - 2 * Math.max(trailing.width, 56) - 16
        text: bar.title
        font.pixelSize: 20
        font.weight: Font.Medium
        color: AppTheme.onSurface
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        Accessible.role: Accessible.Heading
        Accessible.name: bar.title
    }
    RowLayout {
        id: trailing
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        spacing: 0
    }
}
