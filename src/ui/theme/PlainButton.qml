import QtQuick
import QtQuick.Controls.Basic
import Quorvinex.Ui

// A button that draws only what it is given, in the window's Tab chain: Space and Return press it,
// and focus that came from the keyboard shows as a ring in the accent around it.
AbstractButton {
    id: button

    // The corner radius of the button's own shape, which the ring follows at a small distance.
    property real cornerRadius: 4

    focusPolicy: Qt.StrongFocus
    background: null

    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()

    Rectangle {
        // Two points clear of the button, drawn over nothing else of it. At the window's bottom
        // edge (the dashboard's footer stands on it) the ring keeps inside, or its foot is cut.
        readonly property real gap: 4
        readonly property real roomBelow: visible ? button.Window.height - button.mapToItem(null, 0, button.height).y : gap

        objectName: "focusRing"
        visible: button.visualFocus
        anchors.fill: parent
        anchors.margins: -gap
        anchors.bottomMargin: -Math.max(0, Math.min(gap, roomBelow))
        radius: button.cornerRadius + gap
        color: "transparent"
        border.width: 2
        border.color: AppPalette.accent
        antialiasing: true
    }
}
