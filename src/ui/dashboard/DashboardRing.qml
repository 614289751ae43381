import QtQuick
import Quorvinex.Ui

// A whole circle's outline stroked centred on the outline, centred on its parent.
Rectangle {
    property real diameter: 44
    property real lineWidth: 4
    property color strokeColor: "white"

    anchors.centerIn: parent
    width: diameter + lineWidth
    height: width
    radius: width / 2
    color: "transparent"
    border.width: lineWidth
    border.color: strokeColor
    antialiasing: true
}
