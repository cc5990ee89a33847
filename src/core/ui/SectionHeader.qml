import QtQuick
import QtQuick.Controls
import Tarvex

// A short label that starts a group of rows, in the primary colour.
Label {
    id: header
    topPadding: 16
    bottomPadding: 4
    leftPadding: 16
    font.pixelSize: 14
    font.weight: Font.Medium
    color: AppTheme.primary
    Accessible.role: Accessible.Heading
    Accessible.name: header.text
}
