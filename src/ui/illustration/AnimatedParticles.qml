pragma ComponentBehavior: Bound

import QtQuick
import Quorvinex.Ui

// Eight glowing dots around the centre, breathing between 0.45 and 0.7 of `size` from it
// (2 s each way). With reduced motion they rest at 0.7 of `size`.
Item {
    id: particles

    property real size: 44
    // Whether to rest at the final values instead of moving: the desktop's setting unless told.
    property bool reduceMotion: Motion.reduced
    // 0 at the inner turn of the breath, 1 at the outer one.
    property real breath: 0
    readonly property real distance: size * (particles.reduceMotion ? 0.7 : 0.45 + 0.25 * breath)

    implicitWidth: size
    implicitHeight: size

    Repeater {
        model: 8
        delegate: LogoGlyph {
            required property int index
            readonly property real angle: index * Math.PI / 4

            objectName: "particle" + index
            dot: true
            dotDiameter: 4
            glowRadius: 8
            x: particles.width / 2 + Math.cos(angle) * particles.distance - width / 2
            y: particles.height / 2 + Math.sin(angle) * particles.distance - height / 2
        }
    }

    PacedAnimation {
        objectName: "breathing"
        target: particles
        property: "breath"
        running: particles.visible && !particles.reduceMotion
        from: 0
        to: 1
        duration: 2000
        alternates: true
        framesPerSecond: 3
        easing.type: Easing.Bezier
        easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
    }
}
