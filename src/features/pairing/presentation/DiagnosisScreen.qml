pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvex

// "デバイスが見つかりませんか？": one card per point checked, a problem with what to do.
Page {
    id: page
    required property DiagnosisScreenModel viewModel
    objectName: "diagnosisScreen"
    // The page reads as its screen when it has the focus.
    title: "デバイスが見つかりませんか？"
    background: Rectangle { color: AppTheme.background }
    header: AppBar {
        title: page.title
        canGoBack: true
        onBackClicked: page.viewModel.back()
    }


    Label {
        id: summary
        objectName: "diagnosisSummary"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 16
        text: page.viewModel.summary
        color: AppTheme.onSurface
        font.pixelSize: 15
        wrapMode: Text.Wrap
        Accessible.name: text
    }

    ListView {
        id: list
        objectName: "diagnosisList"
        anchors.top: summary.bottom
        anchors.bottom: diagnosisFooter.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 16
        spacing: 12
        clip: true
        model: page.viewModel.checks
        Accessible.role: Accessible.List
        Accessible.name: "診断結果"
        ScrollBar.vertical: ScrollBar {}
        delegate: Card {
            id: card
            required property string title
            required property string finding
            required property string advice
            required property bool problem
            required property int index
            objectName: "diagnosisCheck" + card.index
            width: ListView.view.width
            Accessible.name: card.title + " " + card.finding
            RowLayout {
                width: parent.width
                spacing: 12
                Icon {
                    name: card.problem ? "warning" : "check_circle"
                    color: card.problem ? AppTheme.error : AppTheme.primary
                    Layout.alignment: Qt.AlignTop
                }
                ColumnLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    Label {
                        text: card.title
                        font.pixelSize: 16
                        font.bold: true
                        color: AppTheme.onSurface
                        Layout.fillWidth: true
                        Accessible.name: text
                    }
                    Label {
                        objectName: "diagnosisFinding" + card.index
                        text: card.finding
                        color: AppTheme.onSurface
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                        Accessible.name: text
                    }
                    Label {
                        objectName: "diagnosisAdvice" + card.index
                        visible: card.advice.length > 0
                        text: card.advice
                        color: AppTheme.onSurfaceVariant
                        font.pixelSize: 13
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                        Accessible.name: text
                    }
                }
            }
        }
    }

    // Below the content and declared after it: Tab reaches it after the content, as it is
    // read (a page's footer would come first).
    Rectangle {
        id: diagnosisFooter
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        color: AppTheme.background
        implicitHeight: again.implicitHeight + 24
        FilledButton {
            id: again
            objectName: "diagnosisRefresh"
            anchors.centerIn: parent
            text: "もう一度確認"
            iconName: "refresh"
            outlined: true
            enabled: !page.viewModel.checking
            onClicked: page.viewModel.refresh()
        }
    }
}
