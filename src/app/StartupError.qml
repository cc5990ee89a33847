pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Shown instead of the first screen when start-up could not finish.
Page {
    id: root
    required property string message
    title: "Tarvex"

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 560)
        spacing: 12

        Label {
            text: "Tarvex を起動できませんでした"
            font.pixelSize: 22
            Layout.fillWidth: true
            wrapMode: Text.Wrap
        }
        Label {
            text: root.message
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            opacity: 0.8
        }
    }
}
