import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvex

// The main action of a screen: filled in the primary colour, 14 px corners, optional icon
// (a small spinner in its place while busy).
Button {
    id: button
    property string iconName
    property bool outlined: false
    property bool busy: false
    implicitHeight: 48
    Accessible.name: button.text
    font.pixelSize: 15
    leftPadding: 16
    rightPadding: 16

    background: Rectangle {
        radius: AppTheme.buttonRadius
        color: button.outlined ? "transparent"
                               : (button.down ? Qt.darker(AppTheme.primary, 1.15) : AppTheme.primary)
        border.width: button.outlined ? 1 : 0
        border.color: AppTheme.outline
        opacity: button.enabled ? 1 : 0.4
    }
    contentItem: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        BusyIndicator {
            visible: button.busy
            running: button.busy
            implicitWidth: 20
            implicitHeight: 20
            padding: 0
        }
        Icon {
            visible: button.iconName.length > 0 && !button.busy
            name: button.iconName
            size: 20
            color: button.outlined ? AppTheme.primary : AppTheme.onPrimary
        }
        Label {
            text: button.text
            font: button.font
            color: button.outlined ? AppTheme.primary : AppTheme.onPrimary
            elide: Text.ElideRight
            Layout.maximumWidth: button.availableWidth - 28
        }
        Item { Layout.fillWidth: true }
    }
}
