import QtQuick
import Quorvinex.Ui

// Waiting for the phone's approval: the radar, the instruction naming this computer, and
// "Cancel Request".
Column {
    id: screen

    required property var appState

    spacing: 22

    RadarWaitingIcon {
        anchors.horizontalCenter: parent.horizontalCenter
    }

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 8
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Waiting for approval"
            color: AppPalette.textPrimary
            font.family: Fonts.rounded
            font.pixelSize: 20
            font.weight: Font.Bold
            height: Fonts.lineHeight(font.pixelSize)
        }
        Text {
            objectName: "waitingInstruction"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, 340)
            // Follows the computer's name as it is renamed.
            text: "Open Quorvinex on your phone, go to the Network menu, and approve this device ("
                  + Platform.computerName + ")."
            color: AppPalette.textSecondary
            font.family: Fonts.system
            font.pixelSize: 12
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
    }

    PlainButton {
        id: cancel
        objectName: "cancelRequestButton"
        anchors.horizontalCenter: parent.horizontalCenter
        implicitHeight: Fonts.lineHeight(12)
        text: "Cancel Request"
        onClicked: screen.appState.cancelRequest()

        contentItem: Text {
            text: cancel.text
            color: AppPalette.textSecondary
            font.family: Fonts.rounded
            font.pixelSize: 12
            font.weight: Font.Medium
            font.underline: true
        }
        HoverHandler {
            cursorShape: Qt.PointingHandCursor
        }
    }
}
