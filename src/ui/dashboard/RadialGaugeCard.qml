import QtQuick
import QtQuick.Layouts
import Quorvinex.Ui

// A load figure as a ring that fills clockwise from the top, with its percentage and title.
DashboardCard {
    id: gauge

    property string title
    property real fraction: 0

    readonly property color gaugeColor: DashboardFormat.gaugeColor(fraction)

    radius: 16
    implicitHeight: 44 + 24

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 14

        Item {
            Layout.alignment: Qt.AlignVCenter
            implicitWidth: 44
            implicitHeight: 44

            DashboardRing {
                diameter: 44
                lineWidth: 5
                strokeColor: AppPalette.white(0.08)
            }

            DashboardArc {
                objectName: "gaugeArc"
                diameter: 44
                lineWidth: 5
                startAngle: -90
                fraction: DashboardFormat.gaugeDrawnFraction(gauge.fraction)
                color: gauge.gaugeColor
            }
        }

        Column {
            Layout.alignment: Qt.AlignVCenter
            spacing: 1

            TabularText {
                objectName: "percentage"
                text: DashboardFormat.gaugePercentText(gauge.fraction)
                color: "white"
                font.family: Fonts.rounded
                font.pixelSize: 17
                font.weight: Font.Bold
            }

            Text {
                objectName: "title"
                text: gauge.title.toUpperCase()
                color: AppPalette.white(0.42)
                font.family: Fonts.system
                font.pixelSize: 9
                font.weight: Font.DemiBold
                font.letterSpacing: 0.4
            }
        }

        Item {
            Layout.fillWidth: true
        }
    }
}
