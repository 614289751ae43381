import QtQuick
import Qt5Compat.GraphicalEffects
import Quorvinex.Ui

// One small mark of the logo (a dot, or one character in the rounded face) filled top to bottom
// from cyan to purple, with a cyan glow. The item is the mark plus room for its glow, with the mark
// centred; it is drawn once into a cached layer, so moving or turning it costs no effect pass.
Item {
    id: glyph

    // A dot of `dotDiameter` when true, otherwise `text` at `fontSize`, bold.
    property bool dot: false
    property real dotDiameter: 4
    property string text: ""
    property real fontSize: 10
    // The glow: a cyan copy of the mark blurred with this standard deviation, at this opacity.
    property real glowRadius: 4
    property real glowOpacity: 1

    readonly property int glowReach: Math.ceil(2.5 * glowRadius)

    width: mark.width + 2 * glowReach
    height: mark.height + 2 * glowReach
    layer.enabled: true
    layer.smooth: true

    // The mark's alpha, in cyan: the glow blurs it and the gradient uses it as a mask.
    Item {
        id: mark
        x: glyph.glowReach
        y: glyph.glowReach
        width: glyph.dot ? glyph.dotDiameter : label.implicitWidth
        height: glyph.dot ? glyph.dotDiameter : label.implicitHeight
        visible: false

        Rectangle {
            visible: glyph.dot
            anchors.fill: parent
            radius: width / 2
            color: SystemColors.cyan
            antialiasing: true
        }
        Text {
            id: label
            visible: !glyph.dot
            text: glyph.text
            color: SystemColors.cyan
            font.family: Fonts.rounded
            font.pixelSize: Math.max(1, glyph.fontSize)
            font.weight: Font.Bold
        }
    }

    GaussianBlur {
        x: mark.x
        y: mark.y
        width: mark.width
        height: mark.height
        source: mark
        transparentBorder: true
        radius: glyph.glowReach
        samples: 2 * glyph.glowReach + 1
        deviation: glyph.glowRadius
        opacity: glyph.glowOpacity
    }

    LinearGradient {
        x: mark.x
        y: mark.y
        width: mark.width
        height: mark.height
        source: mark
        start: Qt.point(0, 0)
        end: Qt.point(0, height)
        gradient: Gradient {
            GradientStop { position: 0; color: SystemColors.cyan }
            GradientStop { position: 1; color: SystemColors.purple }
        }
    }
}
