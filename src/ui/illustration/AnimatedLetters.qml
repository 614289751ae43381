pragma ComponentBehavior: Bound

import QtQuick
import Quorvinex.Ui

// The letters of a word standing upright in a ring around the centre, the first straight above it
// and the rest clockwise, breathing like the particles they replace.
Item {
    id: ring

    property real size: 44
    property var letters: []
    // Whether to rest at the final values instead of moving: the desktop's setting unless told.
    property bool reduceMotion: Motion.reduced
    // 0 at the inner turn of the breath, 1 at the outer one.
    property real breath: 0
    readonly property real distance: size * (ring.reduceMotion ? 0.7 : 0.45 + 0.25 * breath)

    implicitWidth: size
    implicitHeight: size

    Repeater {
        model: ring.letters
        delegate: LogoGlyph {
            required property int index
            required property string modelData
            readonly property real angle: (index / ring.letters.length * 360 - 90) * Math.PI / 180

            objectName: "letter" + index
            text: modelData
            fontSize: 0.16 * ring.size
            glowRadius: 6
            x: ring.width / 2 + Math.cos(angle) * ring.distance - width / 2
            y: ring.height / 2 + Math.sin(angle) * ring.distance - height / 2
        }
    }

    PacedAnimation {
        objectName: "breathing"
        target: ring
        property: "breath"
        running: ring.visible && !ring.reduceMotion
        from: 0
        to: 1
        duration: 2000
        alternates: true
        framesPerSecond: 3
        easing.type: Easing.Bezier
        easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
    }
}
