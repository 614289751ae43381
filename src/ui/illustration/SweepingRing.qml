import QtQuick
import Quorvinex.Ui

// A violet stretch of a circle that turns once every 1.3 s, from when it comes on screen until it
// is removed; its parent keeps one for as long as a request runs.
Item {
    id: ring

    anchors.fill: parent

    DashboardArc {
        id: arc
        objectName: "sweepingArc"
        diameter: Math.min(ring.width, ring.height)
        lineWidth: 4
        fraction: 0.3
        color: Hex.color("8B5CF6")

        // Paced as the model cards' arcs are, on their beat.
        PacedAnimation on rotation {
            objectName: "sweep"
            from: 0
            to: 360
            duration: 1300
            framesPerSecond: 12
            running: ring.visible
        }
    }
}
