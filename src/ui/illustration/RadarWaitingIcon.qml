pragma ComponentBehavior: Bound

import QtQuick
import Quorvinex.Ui

// An hourglass in an amber disc with three amber rings that grow and fade outwards one after
// another. The rings reach well beyond the 96-point frame: the parent must not clip.
Item {
    id: icon

    // The icon is on screen: the rings run, each from its own start, and begin again from rest
    // when it comes back.
    readonly property bool animate: visible

    implicitWidth: 96
    implicitHeight: 96

    Repeater {
        model: 3
        delegate: Rectangle {
            id: ring

            required property int index
            // When this ring first leaves the disc after the icon comes on screen.
            readonly property int delay: index * 700

            objectName: "radarRing" + index
            anchors.fill: parent
            radius: width / 2
            color: "transparent"
            border.width: 1.5
            border.color: AppPalette.warning
            // At rest: small and bright, just outside the disc (where each run starts, too).
            Component.onCompleted: {
                scale = 0.6
                opacity = 0.8
            }

            // Only scale and opacity change, so each frame moves a ready-made shape.
            PacedAnimation on scale {
                running: icon.animate
                delay: ring.delay
                from: 0.6
                to: 1.9
                duration: 2200
                easing.type: Easing.Bezier
                easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
            }
            PacedAnimation on opacity {
                running: icon.animate
                delay: ring.delay
                from: 0.8
                to: 0
                duration: 2200
                easing.type: Easing.Bezier
                easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
            }
        }
    }

    Rectangle {
        anchors.centerIn: parent
        width: 56
        height: 56
        radius: 28
        color: Qt.rgba(AppPalette.warning.r, AppPalette.warning.g, AppPalette.warning.b, 0.12)
        border.width: 1
        border.color: Qt.rgba(AppPalette.warning.r, AppPalette.warning.g, AppPalette.warning.b, 0.4)
    }

    Symbol {
        anchors.centerIn: parent
        name: "hourglass"
        size: 22
        color: AppPalette.warning
    }
}
