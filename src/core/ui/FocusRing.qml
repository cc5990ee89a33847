import QtQuick
import QtQuick.Templates as T
import Tarvex

// The window's one focus ring: drawn around the control that the keyboard moved to, over
// pages and dialogs alike, and that control is scrolled into view. A control clicked with the
// mouse gets no ring (Qt's visualFocus). Text fields show their own focus.
Rectangle {
    id: ring
    objectName: "focusRing"
    // The window whose focus is shown (a Window; typed loosely, as the window type that QML
    // knows differs from the one the attached property gives).
    required property var window
    property T.Control control: null
    readonly property bool shown: ring.control !== null && ring.control.visualFocus && ring.control.visible
    readonly property real gap: 3

    visible: ring.shown
    color: "transparent"
    border.width: 2
    border.color: AppTheme.primary
    radius: 12

    onControlChanged: ring.follow()
    onShownChanged: ring.follow()
    function follow(): void {
        ring.reveal()
        ring.place()
    }
    // Whatever moves the control (a scroll, a layout, an animation) is followed frame by frame.
    Connections {
        target: ring.window
        function onAfterAnimating(): void { ring.place() }
        function onActiveFocusItemChanged(): void { ring.control = ring.window.activeFocusItem as T.Control }
    }

    function place(): void {
        if (!ring.shown || !ring.parent)
            return
        const c = ring.control
        const r = c.mapToItem(ring.parent, 0, 0, c.width, c.height)
        ring.x = r.x - ring.gap
        ring.y = r.y - ring.gap
        ring.width = r.width + 2 * ring.gap
        ring.height = r.height + 2 * ring.gap
    }

    // Scrolls every list or page that holds the control so that the whole control is shown.
    function reveal(): void {
        if (!ring.shown)
            return
        const c = ring.control
        for (let p = c.parent; p; p = p.parent) {
            const flick = p as Flickable
            if (!flick || flick.contentHeight <= flick.height)
                continue
            const r = c.mapToItem(flick.contentItem, 0, 0, c.width, c.height)
            const margin = 8
            if (r.y - margin < flick.contentY)
                flick.contentY = Math.max(flick.originY, r.y - margin)
            else if (r.y + r.height + margin > flick.contentY + flick.height)
                flick.contentY = Math.min(flick.originY + flick.contentHeight - flick.height,
                                          r.y + r.height + margin - flick.height)
        }
    }
}
