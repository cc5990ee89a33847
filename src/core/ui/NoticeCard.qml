import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvex

// A card that states a limit of this desktop, with a link to where it is explained.
Card {
    id: card
    required property string text
    property string linkText: "詳しく"
    signal linkClicked()

    RowLayout {
        width: parent.width
        spacing: 12
        Icon { name: "info"; color: AppTheme.onSurfaceVariant; Layout.alignment: Qt.AlignTop }
        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true
            Label {
                objectName: card.objectName + "Text"
                text: card.text
                color: AppTheme.onSurface
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Accessible.name: text
            }
            Button {
                objectName: card.objectName + "Link"
                text: card.linkText
                flat: true
                padding: 0
                Accessible.name: text
                onClicked: card.linkClicked()
            }
        }
    }
}
