import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvex

// "デバイス名を変更": the field starts with the current name and has the focus. "保存" gives
// the field's text to saved(); anything else closes without a result.
AppDialog {
    id: dialog
    property string currentName
    property string fieldLabel
    property bool saveOnEnter: true
    signal saved(string text)

    objectName: "renameDialog"
    title: "デバイス名を変更"
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    onAboutToShow: {
        field.text = dialog.currentName
        field.forceActiveFocus()
        field.selectAll()
    }

    // One column, so that the dialog's content height includes the field and the buttons
    // below never overlap it.
    ColumnLayout {
        width: parent.width
        spacing: 6
        Label {
            visible: dialog.fieldLabel.length > 0
            text: dialog.fieldLabel
            color: AppTheme.primary
            font.pixelSize: 12
            Accessible.name: text
        }
        OutlinedField {
            id: field
            objectName: "renameField"
            label: dialog.fieldLabel
            Layout.fillWidth: true
            Accessible.name: dialog.fieldLabel.length > 0 ? dialog.fieldLabel : "デバイス名"
            onAccepted: if (dialog.saveOnEnter) dialog.save()
        }
    }

    function save(): void {
        dialog.saved(field.text)
        dialog.close()
    }

    footer: DialogButtonBox {
        background: Item {}
        padding: 16
        Button {
            objectName: "renameCancel"
            text: "キャンセル"
            flat: true
            Accessible.name: text
            onClicked: dialog.close()
        }
        Button {
            objectName: "renameSave"
            text: "保存"
            flat: true
            Accessible.name: text
            onClicked: dialog.save()
        }
    }
}
