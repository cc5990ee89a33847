import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvex

// "QR でペアリング": this device's pairing code for the other device to scan, for as long as
// the screen is open.
Page {
    id: page
    required property QrDisplayScreenModel viewModel
    objectName: "qrDisplayScreen"
    // The page reads as its screen when it has the focus.
    title: "QR でペアリング"
    background: Rectangle { color: AppTheme.background }
    header: AppBar {
        title: page.title
        canGoBack: true
        onBackClicked: page.viewModel.back()
    }

    BusyIndicator {
        anchors.centerIn: parent
        visible: page.viewModel.waiting
        running: visible
        Accessible.name: "処理中"
    }

    Label {
        objectName: "qrNoAddress"
        visible: !page.viewModel.waiting && !page.viewModel.hasOffer
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: "Wi-Fi に接続されているか確認してください。"
        color: AppTheme.onSurface
        Accessible.name: text
    }

    ColumnLayout {
        visible: page.viewModel.hasOffer
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 24
        Label {
            text: "相手のデバイスでこの QR を読み取ってください"
            color: AppTheme.onSurface
            font.pixelSize: 16
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Accessible.name: text
        }
        Rectangle {
            objectName: "qrCard"
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 240
            implicitHeight: 240
            radius: 16
            color: "white"
            border.width: AppTheme.dark ? 0 : 1
            border.color: AppTheme.outlineVariant
            QrCodeItem {
                objectName: "qrCode"
                anchors.fill: parent
                text: page.viewModel.qrText
                darkColor: "#111827"
                Accessible.role: Accessible.Graphic
                Accessible.name: "ペアリング用 QR コード"
            }
        }
        Label {
            objectName: "qrAddress"
            text: page.viewModel.addressLine
            color: AppTheme.onSurfaceVariant
            font.pixelSize: 12
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
            Accessible.name: text
        }
    }
}
