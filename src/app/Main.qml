pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The root view. Screens and routes come later; for now it shows the product's name.
Page {
    id: root
    title: "Tarvex"
    Material.accent: "#2563EB"
    Material.primary: "#2563EB"

    Label {
        anchors.centerIn: parent
        text: root.title
        font.pixelSize: 28
    }
}
