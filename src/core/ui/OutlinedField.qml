import QtQuick
import QtQuick.Controls
import Tarvex

// A text field with an outlined border of 12 px corners and an optional label above.
TextField {
    id: field
    property string label
    placeholderText: field.label
    Accessible.name: field.label.length > 0 ? field.label : field.text
    color: AppTheme.onSurface
    leftPadding: 14
    rightPadding: 14
    implicitHeight: 52
    background: Rectangle {
        radius: AppTheme.fieldRadius
        color: "transparent"
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? AppTheme.primary : AppTheme.outline
    }
}
