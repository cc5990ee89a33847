import QtQuick
import Tarvex

// A flat card: 16 px corners and a thin outline, no shadow.
Rectangle {
    id: card
    default property alias content: inner.data
    property real padding: 16
    color: AppTheme.surface
    radius: AppTheme.cardRadius
    border.width: 1
    border.color: AppTheme.outlineVariant
    implicitHeight: inner.childrenRect.height + 2 * card.padding

    Item {
        id: inner
        anchors.fill: parent
        anchors.margins: card.padding
    }
}
