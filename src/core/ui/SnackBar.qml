import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvex

// The notices' text at the bottom of the window, with its action when it has one.
Rectangle {
    id: bar
    required property Notices notices
    objectName: "snackBar"
    visible: bar.notices.visible
    radius: 8
    color: AppTheme.inverseSurface
    implicitHeight: row.implicitHeight + 24
    Accessible.role: Accessible.AlertMessage
    Accessible.name: bar.notices.text

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        spacing: 8
        Label {
            objectName: "snackBarText"
            text: bar.notices.text
            color: AppTheme.inverseOnSurface
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Accessible.name: text
        }
        Button {
            objectName: "snackBarAction"
            visible: bar.notices.actionText.length > 0
            text: bar.notices.actionText
            flat: true
            Accessible.name: text
            contentItem: Label {
                text: bar.notices.actionText
                color: AppTheme.inversePrimary
                font.weight: Font.Medium
            }
            onClicked: bar.notices.triggerAction()
        }
    }
}
