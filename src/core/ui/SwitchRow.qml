import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvex

// A row with a title, a subtitle and a switch at its end; the whole row toggles it. Tab
// stops at it, and a screen reader hears a check box with its state.
SwitchDelegate {
    id: row
    property string subtitle
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.CheckBox
    Accessible.checkable: true
    Accessible.checked: row.checked
    Accessible.name: row.text
    Accessible.description: row.subtitle
    leftPadding: 16
    rightPadding: 16

    contentItem: ColumnLayout {
        spacing: 2
        Label {
            text: row.text
            color: AppTheme.onSurface
            font.pixelSize: 16
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.rightMargin: 64 // clear of the switch
            Accessible.name: text
        }
        Label {
            visible: row.subtitle.length > 0
            text: row.subtitle
            color: AppTheme.onSurfaceVariant
            font.pixelSize: 13
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.rightMargin: 64
            Accessible.name: text
        }
    }
    indicator: Rectangle {
        x: row.width - width - row.rightPadding
        y: (row.height - height) / 2
        width: 52
        height: 32
        radius: 16
        color: row.checked ? AppTheme.primary : AppTheme.surfaceVariant
        border.width: row.checked ? 0 : 2
        border.color: AppTheme.outline
        Rectangle {
            width: row.checked ? 24 : 16
            height: width
            radius: width / 2
            anchors.verticalCenter: parent.verticalCenter
            x: row.checked ? parent.width - width - 4 : 8
            color: row.checked ? AppTheme.onPrimary : AppTheme.outline
            Behavior on x { NumberAnimation { duration: 120 } }
        }
    }
}
