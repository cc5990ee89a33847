pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvex

// Three slides on the first run; "スキップ" or the last page's "はじめる" leaves for home.
Page {
    id: page
    required property OnboardingScreenModel viewModel
    objectName: "onboardingScreen"
    title: "はじめに"
    background: Rectangle { color: AppTheme.background }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 16

        Button {
            objectName: "skipButton"
            text: "スキップ"
            flat: true
            Accessible.name: text
            Layout.alignment: Qt.AlignRight
            onClicked: page.viewModel.skip()
        }

        SwipeView {
            id: pager
            objectName: "pager"
            clip: true
            Accessible.role: Accessible.PageTabList
            Accessible.name: "はじめに " + (page.viewModel.page + 1) + " / 3"
            // The arrows turn the pages for a keyboard.
            Keys.onLeftPressed: pager.decrementCurrentIndex()
            Keys.onRightPressed: pager.incrementCurrentIndex()
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: page.viewModel.page
            onCurrentIndexChanged: page.viewModel.page = pager.currentIndex
            contentItem: ListView {
                model: pager.contentModel
                interactive: pager.interactive
                currentIndex: pager.currentIndex
                orientation: ListView.Horizontal
                snapMode: ListView.SnapOneItem
                boundsBehavior: Flickable.StopAtBounds
                highlightRangeMode: ListView.StrictlyEnforceRange
                preferredHighlightBegin: 0
                preferredHighlightEnd: 0
                highlightMoveDuration: 300
                highlightMoveVelocity: -1
            }

            Repeater {
                model: page.viewModel.slides
                delegate: Item {
                    id: slide
                    required property var modelData
                    required property int index
                    objectName: "slide" + slide.index
                    ColumnLayout {
                        anchors.centerIn: parent
                        width: parent.width - 16
                        spacing: 20
                        Icon { name: slide.modelData.icon; size: 96; color: AppTheme.primary; Layout.alignment: Qt.AlignHCenter }
                        Label {
                            text: slide.modelData.title
                            font.pixelSize: 24
                            font.weight: Font.Bold
                            color: AppTheme.onSurface
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                            Accessible.role: Accessible.Heading
                            Accessible.name: text
                        }
                        Label {
                            text: slide.modelData.line1 + "\n" + slide.modelData.line2
                            font.pixelSize: 15
                            lineHeight: 1.3
                            color: AppTheme.onSurfaceVariant
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                            Accessible.name: text
                        }
                    }
                }
            }
        }

        Row {
            spacing: 8
            Layout.alignment: Qt.AlignHCenter
            Accessible.name: "ページ " + (page.viewModel.page + 1) + " / 3"
            Repeater {
                model: 3
                delegate: Rectangle {
                    required property int index
                    readonly property bool current: index === page.viewModel.page
                    width: current ? 20 : 8
                    height: 8
                    radius: 4
                    color: current ? AppTheme.primary : AppTheme.outlineVariant
                    Behavior on width { NumberAnimation { duration: 200 } }
                    Behavior on color { ColorAnimation { duration: 200 } }
                }
            }
        }

        FilledButton {
            objectName: "nextButton"
            text: page.viewModel.buttonText
            Layout.fillWidth: true
            onClicked: page.viewModel.next()
        }
    }
}
