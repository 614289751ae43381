import QtQuick
import Qt5Compat.GraphicalEffects
import Quorvinex.Ui

// The relay's connection state: a coloured dot, glowing only while connected, and its name.
Rectangle {
    id: chip

    property int connectionState: RelayTypes.Disconnected

    readonly property color dotColor: DashboardFormat.relayDotColor(connectionState)
    readonly property real glowRadius: DashboardFormat.relayGlowRadius(connectionState)

    implicitWidth: row.implicitWidth + 24
    implicitHeight: row.implicitHeight + 10
    radius: height / 2
    color: AppPalette.white(0.06)
    border.width: 1
    border.color: AppPalette.white(0.1)
    antialiasing: true

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6

        Item {
            anchors.verticalCenter: parent.verticalCenter
            width: 6
            height: 6

            Rectangle {
                id: dot
                objectName: "statusDot"
                anchors.fill: parent
                radius: 3
                color: chip.dotColor
                antialiasing: true
            }

            // Drawn once per colour; the glow does not move.
            DropShadow {
                anchors.fill: dot
                source: dot
                visible: chip.glowRadius > 0
                horizontalOffset: 0
                verticalOffset: 0
                // A deviation of glowRadius: DropShadow's is (radius + 1) / 3.3333.
                radius: chip.glowRadius * 3.3333 - 1
                samples: 2 * Math.ceil(radius) + 1
                color: chip.dotColor
                transparentBorder: true
                cached: true
            }
        }

        Text {
            objectName: "statusText"
            anchors.verticalCenter: parent.verticalCenter
            text: DashboardFormat.relayStatusText(chip.connectionState)
            color: AppPalette.textSecondary
            font.family: Fonts.system
            font.pixelSize: 11
            font.weight: Font.Medium
        }
    }
}
