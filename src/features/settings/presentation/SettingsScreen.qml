pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvex

// Sync, this device, the save folder and information about the application.
Page {
    id: page
    required property SettingsScreenModel viewModel
    objectName: "settingsScreen"
    // The page reads as its screen when it has the focus.
    title: "設定"
    background: Rectangle { color: AppTheme.background }
    header: AppBar {
        title: page.title
        canGoBack: true
        onBackClicked: page.viewModel.back()
    }

    RenameDialog {
        id: renameDialog
        parent: Overlay.overlay
        currentName: page.viewModel.deviceName
        saveOnEnter: false
        onSaved: (text) => page.viewModel.rename(text)
    }

    component Row_: ItemDelegate {
        id: row
        property string iconName
        property string subtitle
        property string trailingIcon
        property string trailingText
        Layout.fillWidth: true
        focusPolicy: Qt.StrongFocus
        Accessible.role: row.trailingIcon === "open_in_new" ? Accessible.Link : Accessible.Button
        Accessible.name: row.subtitle.length > 0 ? row.text + ": " + row.subtitle : row.text
        contentItem: RowLayout {
            spacing: 16
            Icon { visible: row.iconName.length > 0; name: row.iconName; color: AppTheme.onSurfaceVariant }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Label { text: row.text; color: AppTheme.onSurface; font.pixelSize: 16; elide: Text.ElideRight; Layout.fillWidth: true; Accessible.name: text }
                Label {
                    visible: row.subtitle.length > 0
                    text: row.subtitle
                    color: AppTheme.onSurfaceVariant
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                    Accessible.name: text
                }
            }
            Label { visible: row.trailingText.length > 0; text: row.trailingText; color: AppTheme.onSurfaceVariant; Accessible.name: text }
            Icon { visible: row.trailingIcon.length > 0; name: row.trailingIcon; size: 20; color: AppTheme.onSurfaceVariant }
        }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 24
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(parent.width, AppTheme.contentMaxWidth)
            x: (parent.width - width) / 2
            spacing: 0

            SectionHeader { text: "同期" }
            SwitchRow {
                id: autoSync
                objectName: "autoSyncSwitch"
                text: "自動同期"
                subtitle: "コピーした内容を自動で送信"
                checked: page.viewModel.autoSync
                Layout.fillWidth: true
                onToggled: page.viewModel.setAutoSync(autoSync.checked)
            }
            MenuSeparator { Layout.fillWidth: true }

            SectionHeader { text: "起動と終了" }
            SwitchRow {
                id: keepRunning
                objectName: "keepRunningSwitch"
                text: "ウィンドウを閉じてもバックグラウンドで動作"
                subtitle: page.viewModel.canKeepRunning
                          ? "終了はステータスアイコンのメニューの「終了」から"
                          : "デスクトップにステータス領域がないため使えません"
                enabled: page.viewModel.canKeepRunning
                checked: page.viewModel.keepRunning
                Layout.fillWidth: true
                onToggled: page.viewModel.setKeepRunning(keepRunning.checked)
            }
            SwitchRow {
                id: startAtLogin
                objectName: "startAtLoginSwitch"
                visible: page.viewModel.canStartAtLogin
                text: "ログイン時に起動"
                subtitle: page.viewModel.keepRunning ? "ウィンドウを開かずにバックグラウンドで起動します" : ""
                checked: page.viewModel.startAtLogin
                Layout.fillWidth: true
                onToggled: page.viewModel.setStartAtLogin(startAtLogin.checked)
            }
            MenuSeparator { Layout.fillWidth: true }

            SectionHeader { text: "デバイス" }
            Row_ {
                objectName: "deviceNameRow"
                text: "このデバイスの名前"
                subtitle: page.viewModel.deviceName
                iconName: "badge"
                onClicked: renameDialog.open()
            }
            Row_ {
                objectName: "devicesRow"
                text: "デバイス管理"
                iconName: "devices"
                trailingIcon: "chevron_right"
                onClicked: page.viewModel.openDevices()
            }
            MenuSeparator { Layout.fillWidth: true }

            SectionHeader { text: "ファイル保存先" }
            RowLayout {
                objectName: "downloadPathTile"
                spacing: 8
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 8
                Layout.topMargin: 8
                Icon { name: "folder"; color: AppTheme.onSurfaceVariant; Layout.alignment: Qt.AlignTop }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Label {
                        objectName: "pathTitle"
                        text: page.viewModel.pathTitle
                        color: AppTheme.onSurface
                        font.pixelSize: 16
                        wrapMode: Text.WrapAnywhere
                        Layout.fillWidth: true
                        Accessible.name: text
                    }
                    Label {
                        objectName: "pathSubtitle"
                        text: page.viewModel.pathSubtitle
                        color: AppTheme.onSurfaceVariant
                        font.pixelSize: 13
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                        Accessible.name: text
                    }
                    Label {
                        objectName: "pathWarning"
                        visible: !page.viewModel.defaultPath && page.viewModel.pathMissing
                        text: "警告: 指定したフォルダが存在しません"
                        color: AppTheme.error
                        font.pixelSize: 12
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                        Accessible.name: text
                    }
                }
                Button {
                    objectName: "changePathButton"
                    text: "変更"
                    flat: true
                    Accessible.name: text
                    onClicked: page.viewModel.pickFolder()
                }
                Button {
                    objectName: "resetPathButton"
                    visible: !page.viewModel.defaultPath
                    text: "リセット"
                    flat: true
                    Accessible.name: text
                    onClicked: page.viewModel.resetFolder()
                }
            }
            Button {
                objectName: "openFolderButton"
                text: "保存先フォルダを開く"
                flat: true
                Accessible.name: text
                Layout.leftMargin: 8
                icon.source: ""
                contentItem: RowLayout {
                    spacing: 8
                    Icon { name: "folder_open"; size: 20; color: AppTheme.primary }
                    Label { text: "保存先フォルダを開く"; color: AppTheme.primary }
                }
                onClicked: page.viewModel.openSaveFolder()
            }
            MenuSeparator { Layout.fillWidth: true }

            SectionHeader { text: "情報" }
            Row_ {
                objectName: "websiteRow"
                text: "公式サイト"
                iconName: "language"
                trailingIcon: "open_in_new"
                onClicked: page.viewModel.openWebsite()
            }
            Row_ {
                objectName: "privacyRow"
                text: "プライバシーポリシー"
                iconName: "privacy_tip"
                trailingIcon: "open_in_new"
                onClicked: page.viewModel.openPrivacyPolicy()
            }
            Row_ {
                objectName: "termsRow"
                text: "利用規約"
                iconName: "description"
                trailingIcon: "open_in_new"
                onClicked: page.viewModel.openTerms()
            }
            Row_ {
                objectName: "versionRow"
                text: "バージョン"
                iconName: "info"
                trailingText: page.viewModel.version
                enabled: false
                Accessible.role: Accessible.StaticText
                Accessible.name: "バージョン " + page.viewModel.version
            }
        }
    }
}
