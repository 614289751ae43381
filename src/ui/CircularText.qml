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
    // Whether to rest at the final values instead of moving: the desktop's setting unless told.
    property bool reduceMotion: Motion.reduced

    // The characters and the two blank places that close the ring.
    readonly property var places: Array.from(text + "  ")

    implicitWidth: 2 * radius
    implicitHeight: 2 * radius

    Item {
        id: ring
        objectName: "ring"
        anchors.centerIn: parent
        width: 0
        height: 0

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
                x: Math.sin(turn * Math.PI / 180) * circle.radius - width / 2
                y: -Math.cos(turn * Math.PI / 180) * circle.radius - height / 2
                rotation: turn
            }
        }

        NumberAnimation on rotation {
            objectName: "spin"
            running: circle.visible && !circle.reduceMotion
            from: 0
            to: 360
            duration: circle.spinDuration * 1000
            loops: Animation.Infinite
            // Reduced motion turned on while shown: back to the first character at the top.
            onRunningChanged: if (!running && circle.reduceMotion) ring.rotation = 0
        }
    }
}
