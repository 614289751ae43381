import QtQuick
import Quorvinex.Ui

// The small label above a field.
Text {
    color: AppPalette.textTertiary
    font.family: Fonts.system
    font.pixelSize: 11
    font.weight: Font.Medium
    height: Fonts.lineHeight(font.pixelSize)
}
