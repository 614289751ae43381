import QtQuick
import QtQuick.Controls.Basic
import Quorvinex.Ui

// The panel's text field: no placeholder (its label stands above it), padded 11, on a rounded
// field-fill with a hairline border.
TextField {
    id: field

    padding: 11
    color: AppPalette.textPrimary
    selectionColor: AppPalette.accent
    selectedTextColor: "white"
    placeholderText: ""
    font.family: Fonts.system
    font.pixelSize: 13
    opacity: enabled ? 1 : 0.5

    background: Rectangle {
        radius: 10
        color: AppPalette.fieldFill
        border.width: 1
        border.color: AppPalette.hairline
    }
}
