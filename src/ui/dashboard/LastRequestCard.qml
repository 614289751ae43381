import QtQuick
import Quorvinex.Ui

// The last request: while one runs, a sweeping violet ring and the seconds since it came, counted
// each second; otherwise a green full ring with a check and when it came.
DashboardCard {
    id: card

    // The relay client (or a stand-in): activeModel and lastIncomingAt are read.
    required property var relay
    // When the dashboard last redrew; relative times are worked out against it.
    property date redrawnAt: new Date()
    // Milliseconds between the counts while a request runs.
    property int tickInterval: 1000
    // The moment the running count was last worked out.
    property date tickAt: redrawnAt

    readonly property bool running: DashboardFormat.isRunning(relay.activeModel, relay.lastIncomingAt)

    // A redraw of the dashboard counts at once and starts the one-second schedule from there.
    function redraw(at: date) {
        tickAt = at
        if (ticks.running)
            ticks.restart()
    }

    radius: 18

    // On the wall clock: the window's animation clock can run slow on virtual displays and remote
    // desktops, and the seconds would then read short.
    SteadyTimer {
        id: ticks
        interval: card.tickInterval
        running: card.running && card.visible
        onTriggered: card.tickAt = new Date()
    }

    Column {
        anchors.centerIn: parent
        spacing: 10

        Item {
            objectName: "ringBlock"
            width: 120
            height: 120

            DashboardRing {
                diameter: 120
                lineWidth: 4
                strokeColor: AppPalette.white(0.08)
            }

            // A new ring for each request, kept while it runs: the counts do not restart its turn.
            Loader {
                objectName: "sweepLoader"
                anchors.fill: parent
                active: card.running
                sourceComponent: SweepingRing {}
            }

            DashboardRing {
                objectName: "idleRing"
                visible: !card.running
                diameter: 120
                lineWidth: 4
                strokeColor: Qt.rgba(0x34 / 255, 0xD3 / 255, 0x99 / 255, 0.55)
            }

            Column {
                anchors.centerIn: parent
                spacing: 2

                TabularText {
                    objectName: "ringValue"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: card.running ? DashboardFormat.elapsedText(DashboardFormat.elapsedSeconds(card.relay.lastIncomingAt, card.tickAt))
                                       : "\u2713"
                    color: "white"
                    font.family: Fonts.rounded
                    font.pixelSize: 24
                    font.weight: Font.Bold
                }

                Text {
                    objectName: "ringCaption"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: card.running ? "in progress" : DashboardFormat.idleCaption(card.relay.lastIncomingAt, card.redrawnAt)
                    color: AppPalette.textTertiary
                    font.family: Fonts.system
                    font.pixelSize: 10
                    font.weight: Font.Medium
                }
            }
        }

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "LAST REQUEST"
            color: AppPalette.textTertiary
            font.family: Fonts.system
            font.pixelSize: 10
            font.weight: Font.DemiBold
            font.letterSpacing: 0.6
        }
    }
}
