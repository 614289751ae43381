pragma Singleton
import QtQuick
import Quorvinex.Ui

// The named colours of every view. (QtQuick has a Palette type of its own, which would shadow
// this one under that name.)
QtObject {
    readonly property color logoViolet: Color.hex("7C3AED")
    readonly property color logoMagenta: Color.hex("C026D3")
    readonly property color logoLilac: Color.hex("C084FC")
    readonly property color logoIndigo: Color.hex("4338CA")
    readonly property color pageBackground: Color.hex("08080F")
    readonly property color glowPrimary: Color.hex("2D1B6B")
    readonly property color glowSecondary: Color.hex("1A0D4A")
    readonly property color fieldFill: Qt.rgba(1, 1, 1, 0.06)
    readonly property color hairline: Qt.rgba(1, 1, 1, 0.1)
    readonly property color textPrimary: Qt.rgba(1, 1, 1, 1)
    readonly property color textSecondary: Qt.rgba(1, 1, 1, 0.65)
    readonly property color textTertiary: Qt.rgba(1, 1, 1, 0.42)
    readonly property color accent: Color.hex("8B5CF6")
    readonly property color success: Color.hex("34D399")
    readonly property color warning: Color.hex("FBBF24")
    readonly property color danger: Color.hex("EF4444")

    // White at an opacity, as the views write "white 0.42".
    function white(opacity: real): color {
        return Qt.rgba(1, 1, 1, opacity)
    }
}
