import QtQuick
import QtQuick.Controls
import Quorvinex.Ui

// A capsule under the panel's logo telling whether this computer can run the on-device models;
// resting the pointer on it explains the answer.
Item {
    id: badge

    // Whether this computer's processor can run the on-device models; the parent decides.
    property bool isCompatible: false

    // The line the capsule shows and its longer explanation, for the current answer.
    readonly property string text: isCompatible ? "This computer supports on-device models"
                                                : "64-bit x86 or ARM required — on-device models won't run here"
    readonly property string helpText: isCompatible
        ? "A 64-bit x86 or ARM processor was detected."
        : "Quorvinex's on-device models run on llama.cpp, which requires a 64-bit x86 or ARM processor — this computer's processor can't run them. Network mode itself (pairing, sign-in) still works; only on-device model download/inference is affected."

    implicitWidth: row.implicitWidth + 20
    implicitHeight: row.implicitHeight + 12
    // Still beside the turning logo: one texture a frame instead of its every piece.
    layer.enabled: true

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: AppPalette.white(0.05)
    }

    Row {
        id: row
        x: 10
        y: 6
        spacing: 6

        Symbol {
            objectName: "compatibilitySymbol"
            anchors.verticalCenter: parent.verticalCenter
            name: badge.isCompatible ? "checkmark.circle.fill" : "exclamationmark.triangle.fill"
            size: 11
            color: badge.isCompatible ? AppPalette.success : AppPalette.warning
        }
        Text {
            objectName: "compatibilityText"
            anchors.verticalCenter: parent.verticalCenter
            text: badge.text
            color: AppPalette.white(0.6)
            font.family: Fonts.system
            font.pixelSize: 10
            font.weight: Font.Medium
            height: Fonts.lineHeight(font.pixelSize)
        }
    }

    HoverHandler {
        id: hover
    }

    // Its own tool tip rather than the shared one, so the long explanation wraps at a readable width.
    ToolTip {
        objectName: "compatibilityHelp"
        visible: hover.hovered
        delay: 700
        text: badge.helpText
        width: Math.min(implicitWidth, 320)
        x: (badge.width - width) / 2
        y: badge.height + 4
    }
}
