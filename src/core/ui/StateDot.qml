import QtQuick
import Tarvex

// A device's connection state at a glance: a filled green dot when connected, a hollow grey
// ring when not, so the state does not rest on colour alone.
Rectangle {
    id: dot
    property bool connected
    property real size: 12
    width: dot.size
    height: dot.size
    radius: dot.size / 2
    color: dot.connected ? AppTheme.connected : "transparent"
    border.width: dot.connected ? 0 : 2
    border.color: AppTheme.disconnected
    Accessible.role: Accessible.Indicator
    Accessible.name: dot.connected ? "接続中" : "未接続"
}
