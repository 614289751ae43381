pragma Singleton
import QtQuick
import Quorvinex.Ui

// The named colours of every view. (QtQuick has a Palette type of its own, which would shadow
// this one under that name.)
QtObject {
    readonly property color logoViolet: Hex.color("7C3AED")
    readonly property color logoMagenta: Hex.color("C026D3")
    readonly property color logoLilac: Hex.color("C084FC")
    readonly property color logoIndigo: Hex.color("4338CA")
    readonly property color pageBackground: Hex.color("08080F")
    readonly property color glowPrimary: Hex.color("2D1B6B")
    readonly property color glowSecondary: Hex.color("1A0D4A")
    readonly property color fieldFill: Qt.rgba(1, 1, 1, 0.06)
    readonly property color hairline: Qt.rgba(1, 1, 1, 0.1)
    readonly property color textPrimary: Qt.rgba(1, 1, 1, 1)
    readonly property color textSecondary: Qt.rgba(1, 1, 1, 0.65)
    readonly property color textTertiary: Qt.rgba(1, 1, 1, 0.42)
    readonly property color accent: Hex.color("8B5CF6")
    readonly property color success: Hex.color("34D399")
    readonly property color warning: Hex.color("FBBF24")
    readonly property color danger: Hex.color("EF4444")

    // White at an opacity, as the views write "white 0.42".
    function white(opacity: real): color {
        return Qt.rgba(1, 1, 1, opacity)
    }
}
