import QtQuick
import QtQuick.Controls
import Tarvex

// "QR を読み取る": scanning belongs to the phone application.
Page {
    id: page
    required property QrScanScreenModel viewModel
    objectName: "qrScanScreen"
    // The page reads as its screen when it has the focus.
    title: "QR を読み取る"
    background: Rectangle { color: AppTheme.background }
    header: AppBar {
        title: page.title
        canGoBack: true
        onBackClicked: page.viewModel.back()
    }
    Label {
        objectName: "qrScanNotice"
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        lineHeight: 1.4
        text: "QRスキャンはモバイルアプリのみ対応しています。\nスマホにTarvexをインストールしてご利用ください。"
        color: AppTheme.onSurface
        Accessible.name: text
    }
}
