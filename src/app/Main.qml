pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import QtQuick.Controls.Material
import Tarvex

// The application frame: the root page stack driven by the router, the notices at the bottom
// and the dialogs that start-up opens over any screen. Colours follow the desktop's light or
// dark preference.
Item {
    id: root
    required property AppRouter router
    required property Notices notices
    required property ReceiveListener receiver
    readonly property string title: "Tarvex"

    Material.theme: AppTheme.dark ? Material.Dark : Material.Light
    Material.accent: AppTheme.primary
    Material.primary: AppTheme.primary
    Material.background: AppTheme.background
    Material.foreground: AppTheme.onSurface

    Rectangle { anchors.fill: parent; color: AppTheme.background }

    StackView {
        id: stack
        objectName: "rootStack"
        anchors.fill: parent
        focus: true
    }
    // Back one screen from wherever the focus is (an open dialog takes Escape first).
    Shortcut {
        sequences: ["Escape", "Alt+Left", "Back"]
        onActivated: root.router.back()
    }

    Connections {
        target: root.router
        function onPushPage(view: url, viewModel: QtObject): void {
            const page = stack.push(view, { viewModel: viewModel })
            root.router.adopt(viewModel, page)
        }
        function onReplaceAll(view: url, viewModel: QtObject): void {
            stack.clear(StackView.Immediate)
            const page = stack.push(view, { viewModel: viewModel }, StackView.Immediate)
            root.router.adopt(viewModel, page)
        }
        function onPopPage(): void {
            stack.pop()
        }
        function onPinApprovalRequested(request: QtObject): void {
            root.askPinApproval(request)
        }
    }

    Connections {
        target: root.receiver
        function onReceiveRequested(request: ReceiveRequest): void {
            const dialog = receiveDialog.createObject(root.Overlay.overlay, { request: request }) as T.Popup
            dialog.open()
        }
    }
    Component {
        id: receiveDialog
        ReceiveDialog {
            onClosed: destroy()
        }
    }

    function askPinApproval(request: QtObject): void {
        const dialog = pinDialog.createObject(root.Overlay.overlay, { request: request }) as T.Popup
        dialog.open()
    }

    Component {
        id: pinDialog
        PinApprovalDialog {
            onClosed: destroy()
        }
    }

    FocusRing {
        parent: root.Overlay.overlay
        z: 1000
        window: root.Window.window
    }

    SnackBar {
        notices: root.notices
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 12
        z: 10
    }

    Component.onCompleted: root.router.attach()
}
