import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import QtQuick.Controls.Material
import Tarvex

// The base of every dialog: popups live above the page stack and take no colours from it, so
// the theme is set here; flat surfaces with rounded corners, buttons in the primary colour.
Dialog {
    id: dialog
    // Escape answers as the dialog's cancel or refuse button does (cancelRequested, then the
    // dialog closes); false where the dialog cannot be cancelled.
    property bool cancellable: true
    signal cancelRequested()
    // The control that had the focus when the dialog opened: it gets it back on close.
    property Item opener: null
    property bool openerShowedFocus: false

    modal: true
    focus: true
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
    onAboutToShow: {
        const focused = dialog.parent ? dialog.parent.Window.activeFocusItem : null
        if (!focused || dialog.holds(focused))
            return
        const control = focused as T.Control
        dialog.opener = focused
        dialog.openerShowedFocus = control !== null && control.visualFocus
    }
    onClosed: {
        const opener = dialog.opener
        dialog.opener = null
        if (opener && opener.visible && opener.enabled)
            opener.forceActiveFocus(dialog.openerShowedFocus ? Qt.TabFocusReason : Qt.OtherFocusReason)
        else if (dialog.parent)
            dialog.parent.Window.contentItem.forceActiveFocus() // the opener is gone: the page
    }
    Shortcut {
        sequence: "Escape"
        enabled: dialog.opened && dialog.cancellable
        onActivated: {
            dialog.cancelRequested()
            dialog.close()
        }
    }
    function holds(item: Item): bool {
        const own = dialog.contentItem ? dialog.contentItem.parent : null
        for (let p = item; p; p = p.parent) {
            if (p === own)
                return true
        }
        return false
    }

    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.4) }
}
