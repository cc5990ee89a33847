import QtQuick
import QtQuick.Layouts
import Tarvex

// One glyph of the Material icon font, by its ligature name ("settings", "devices", ...).
Text {
    id: icon
    property string name
    property real size: 24
    text: icon.name
    font.family: AppTheme.iconFont
    font.pixelSize: icon.size
    // Square whatever the glyph's name: rows line up.
    width: icon.size
    height: icon.size
    Layout.preferredWidth: icon.size
    Layout.preferredHeight: icon.size
    color: AppTheme.onSurface
    verticalAlignment: Text.AlignVCenter
    horizontalAlignment: Text.AlignHCenter
    Accessible.ignored: true
}
