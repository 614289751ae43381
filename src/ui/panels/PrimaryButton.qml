import QtQuick
import QtQuick.Controls.Basic
import Qt5Compat.GraphicalEffects
import Quorvinex.Ui

// The panel's primary button: accent capsule with a soft accent shadow; while busy a small spinner
// and the busy title stand in for the title.
PlainButton {
    id: button

    required property string title
    required property string busyTitle
    property bool busy: false
    property real maxWidth: 320

    implicitWidth: maxWidth
    implicitHeight: contentItem.implicitHeight + 22
    opacity: enabled ? 1 : 0.5
    cornerRadius: 10

    background: Item {
        Rectangle {
            anchors.fill: parent
            radius: 10
            color: AppPalette.accent
            layer.enabled: true
            layer.effect: DropShadow {
                horizontalOffset: 0
                verticalOffset: 6
                // A deviation of 14: DropShadow's is (radius + 1) / 3.3333.
                radius: 14 * 3.3333 - 1
                samples: 2 * Math.ceil(radius) + 1
                color: Qt.alpha(AppPalette.accent, 0.5)
                transparentBorder: true
                cached: true
            }
        }
    }

    // No ids inside background and contentItem: Controls build those late so that a replaced one is
    // never built, and an id would make them build at once.
    contentItem: Item {
        // The label row's.
        implicitHeight: children[0].implicitHeight

        Row {
            anchors.centerIn: parent
            spacing: 8

            BusyIndicator {
                objectName: "busySpinner"
                // The spinner takes the label's colour.
                palette.dark: "white"
                padding: 0
                visible: button.busy
                running: button.busy
                width: 16
                height: 16
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                objectName: "buttonTitle"
                anchors.verticalCenter: parent.verticalCenter
                text: button.busy ? button.busyTitle : button.title
                color: "white"
                font.family: Fonts.rounded
                font.pixelSize: 14
                font.weight: Font.DemiBold
                height: Fonts.lineHeight(font.pixelSize)
            }
        }
    }
}
