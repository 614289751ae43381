import QtQuick
import QtQuick.Shapes as Shapes
import Quorvinex.Ui

// A stretch of a circle's outline, stroked centred on the outline: `fraction` of the circle from
// `startAngle` (degrees, clockwise from 3 o'clock). Centred on its parent. Drawn once into an
// antialiased layer, so turning it (rotation) only moves a texture.
Item {
    id: arc

    property real diameter: 44
    property real lineWidth: 4
    property real fraction: 1
    property real startAngle: 0
    property color color: "white"
    property bool roundCap: true

    anchors.centerIn: parent
    width: diameter + 2 * lineWidth
    height: width

    layer.enabled: true
    layer.samples: 4
    layer.smooth: true

    Shapes.Shape {
        anchors.fill: parent

        Shapes.ShapePath {
            strokeColor: arc.color
            strokeWidth: arc.lineWidth
            fillColor: "transparent"
            capStyle: arc.roundCap ? Shapes.ShapePath.RoundCap : Shapes.ShapePath.FlatCap

            PathAngleArc {
                centerX: arc.width / 2
                centerY: arc.height / 2
                radiusX: arc.diameter / 2
                radiusY: arc.diameter / 2
                startAngle: arc.startAngle
                sweepAngle: 360 * Math.max(0, Math.min(arc.fraction, 1))
            }
        }
    }
}
