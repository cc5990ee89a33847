import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvex

// The base of every dialog: popups live above the page stack and take no colours from it, so
// the theme is set here; flat surfaces with rounded corners, buttons in the primary colour.
Dialog {
    id: dialog
    modal: true
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 360, 420)
    padding: 24
    topPadding: 8

    Material.theme: AppTheme.dark ? Material.Dark : Material.Light
    Material.accent: AppTheme.primary
    Material.primary: AppTheme.primary
    Material.background: AppTheme.surface
    Material.foreground: AppTheme.onSurface

    background: Rectangle {
        color: AppTheme.surface
        radius: 24
        border.width: AppTheme.dark ? 1 : 0
        border.color: AppTheme.outlineVariant
    }
    header: Label {
        text: dialog.title
        visible: dialog.title.length > 0
        padding: 24
        bottomPadding: 8
        font.pixelSize: 20
        font.weight: Font.Medium
        color: AppTheme.onSurface
        wrapMode: Text.Wrap
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.4) }
}
