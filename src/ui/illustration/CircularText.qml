pragma ComponentBehavior: Bound

import QtQuick
import Quorvinex.Ui

// A word on a circle, tops outwards, the first character at the top and the rest clockwise after a
// gap of two blank places; the ring turns clockwise once every `spinDuration` seconds (it stands
// still with reduced motion).
Item {
    id: circle

    property string text: ""
    property real radius: 36
    property real fontSize: 6
    property real spinDuration: 12
    // Steps a second of the turn.
    property int framesPerSecond: 6
    // Whether to rest at the final values instead of moving: the desktop's setting unless told.
    property bool reduceMotion: Motion.reduced

    // The characters and the two blank places that close the ring.
    readonly property var places: Array.from(text + "  ")

    implicitWidth: 2 * radius
    implicitHeight: 2 * radius

    // The characters are drawn once into one layer that turns: one texture a frame, not one per
    // character. It reaches past the circle by a character and its glow.
    Item {
        id: ring
        objectName: "ring"
        readonly property real spill: 2 * circle.fontSize + 12
        anchors.centerIn: parent
        width: 2 * (circle.radius + spill)
        height: width
        layer.enabled: true
        layer.smooth: true

        Repeater {
            model: circle.places
            delegate: LogoGlyph {
                required property int index
                required property string modelData
                readonly property real turn: index / circle.places.length * 360

                objectName: "ringCharacter" + index
                text: modelData
                fontSize: circle.fontSize
                glowRadius: 4
                glowOpacity: 0.7
                x: ring.width / 2 + Math.sin(turn * Math.PI / 180) * circle.radius - width / 2
                y: ring.height / 2 - Math.cos(turn * Math.PI / 180) * circle.radius - height / 2
                rotation: turn
            }
        }

        PacedAnimation on rotation {
            objectName: "spin"
            running: circle.visible && !circle.reduceMotion
            from: 0
            to: 360
            duration: circle.spinDuration * 1000
            framesPerSecond: circle.framesPerSecond
            // Reduced motion turned on while shown: back to the first character at the top.
            onRunningChanged: if (!running && circle.reduceMotion) ring.rotation = 0
        }
    }
}
