import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvex

// A selectable chip: outlined, filled in the primary container colour with a check when
// selected.
AbstractButton {
    id: chip
    implicitHeight: 34
    leftPadding: 12
    rightPadding: 12
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    Accessible.role: Accessible.CheckBox
    Accessible.checkable: true
    Accessible.checked: chip.checked
    Accessible.name: chip.text
    background: Rectangle {
        radius: 8
        color: chip.checked ? AppTheme.primaryContainer : "transparent"
        border.width: chip.checked ? 0 : 1
        border.color: AppTheme.outline
    }
    contentItem: RowLayout {
        spacing: 6
        Icon { visible: chip.checked; name: "check"; size: 16; color: AppTheme.onPrimaryContainer }
        Label {
            text: chip.text
            color: chip.checked ? AppTheme.onPrimaryContainer : AppTheme.onSurface
            elide: Text.ElideRight
            Layout.maximumWidth: 260
        }
    }
}
