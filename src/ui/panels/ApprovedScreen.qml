import QtQuick
import Quorvinex.Ui

// Approved, with a model still missing: the status and one download pill per model.
Column {
    id: screen

    required property var appState

    spacing: 18

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 14

        Symbol {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "checkmark.circle.fill"
            size: 36
            color: AppPalette.success
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Connected"
            color: AppPalette.textPrimary
            font.family: Fonts.rounded
            font.pixelSize: 18
            font.weight: Font.DemiBold
            height: Fonts.lineHeight(font.pixelSize)
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, 360)
            text: "Finishing setup — this computer will start answering Network-mode requests once both models are ready."
            color: AppPalette.textSecondary
            font.family: Fonts.system
            font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
    }

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 10
        ModelDownloadPill {
            objectName: "basePill"
            manager: screen.appState.baseModelDownload
        }
        ModelDownloadPill {
            objectName: "eyePill"
            manager: screen.appState.eyeModelDownload
        }
    }
}
