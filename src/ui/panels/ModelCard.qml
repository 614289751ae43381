import QtQuick
import Qt5Compat.GraphicalEffects
import Quorvinex.Ui

// One on-device model on the dashboard: its emblem in the colour of its load state, its name and
// status, and while it answers a request a turning violet arc under a soft halo.
DashboardCard {
    id: card

    property string name
    property string iconName
    property int loadState: ModelLoadState.Idle
    property bool isActive: false
    // Degrees the activity arc has turned; belongs to this card and survives changes of its values.
    property real spin: 0

    readonly property color stateColor: DashboardFormat.modelStateColor(loadState, isActive)

    radius: 16
    implicitHeight: column.implicitHeight + 32
    implicitWidth: column.implicitWidth

    // Each time the card becomes active on screen (or comes on screen active) the turn starts from 0.
    // Paced: where the window is drawn in software each frame costs the processor that the answer
    // runs on, so the arc steps twelve times a second there instead of redrawing without pause.
    PacedAnimation {
        id: turn
        objectName: "turn"
        target: card
        property: "spin"
        from: 0
        to: 360
        duration: 1100
        framesPerSecond: 12
        running: card.isActive && card.visible
    }

    Column {
        id: column
        anchors.centerIn: parent
        width: parent.width
        spacing: 10

        Item {
            id: emblem
            width: parent.width
            height: 62

            // The halo: a violet disc blurred with a deviation of 14, blurred once and kept as a
            // picture; room for three deviations around the disc.
            Item {
                id: haloSource
                anchors.centerIn: parent
                width: 62 + 6 * 14
                height: width
                visible: false

                Rectangle {
                    anchors.centerIn: parent
                    width: 62
                    height: 62
                    radius: 31
                    color: Hex.color("8B5CF6")
                }
            }

            DashboardArc {
                objectName: "activityArc"
                visible: card.isActive
                diameter: 62
                lineWidth: 3
                fraction: 0.35
                color: Hex.color("8B5CF6")
                rotation: card.spin
            }

            GaussianBlur {
                objectName: "halo"
                anchors.fill: haloSource
                source: haloSource
                visible: card.isActive
                deviation: 14
                radius: 3 * 14
                samples: 2 * radius + 1
                cached: true
                opacity: 0.5
            }

            Rectangle {
                objectName: "disc"
                anchors.centerIn: parent
                width: 52
                height: 52
                radius: 26
                color: Hex.color("0B0A14")
                border.width: 2
                border.color: card.stateColor
                antialiasing: true
            }

            Symbol {
                objectName: "icon"
                anchors.centerIn: parent
                name: card.iconName
                size: 18
                color: card.stateColor
            }
        }

        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 2

            Text {
                objectName: "name"
                anchors.horizontalCenter: parent.horizontalCenter
                text: card.name
                color: "white"
                font.family: Fonts.system
                font.pixelSize: 12
                font.weight: Font.DemiBold
            }

            Text {
                objectName: "status"
                anchors.horizontalCenter: parent.horizontalCenter
                text: DashboardFormat.modelStatusText(card.loadState, card.isActive)
                color: card.isActive ? Hex.color("C4B5FD") : AppPalette.white(0.5)
                font.family: Fonts.system
                font.pixelSize: 10
                font.weight: Font.Medium
            }
        }
    }
}
