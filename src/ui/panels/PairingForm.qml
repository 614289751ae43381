import QtQuick
import Quorvinex.Ui

// The pairing form: heading, the optional phone number, the failure text and "Raise Request".
Column {
    id: form

    required property var appState

    readonly property bool requesting: appState.phaseKind === AppPhase.Requesting

    spacing: 18

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 6
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Pair this device"
            color: AppPalette.textPrimary
            font.family: Fonts.rounded
            font.pixelSize: 20
            font.weight: Font.Bold
            height: Fonts.lineHeight(font.pixelSize)
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, 320)
            text: "Lets you route Quorvinex requests from your phone to this computer."
            color: AppPalette.textSecondary
            font.family: Fonts.system
            font.pixelSize: 12
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
    }

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        width: 300
        spacing: 6
        FieldLabel { text: "Phone number (optional)" }
        PanelField {
            objectName: "phoneField"
            width: parent.width
            enabled: !form.requesting
            text: form.appState.contactPhone
            onTextEdited: form.appState.contactPhone = text
        }
    }

    Text {
        objectName: "pairingError"
        anchors.horizontalCenter: parent.horizontalCenter
        visible: form.appState.phaseKind === AppPhase.RequestFailed
        width: Math.min(implicitWidth, 300)
        text: form.appState.phaseMessage
        color: AppPalette.danger
        font.family: Fonts.system
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }

    PrimaryButton {
        objectName: "raiseRequestButton"
        anchors.horizontalCenter: parent.horizontalCenter
        maxWidth: 300
        title: "Raise Request"
        busyTitle: "Requesting…"
        busy: form.requesting
        enabled: PanelRules.canRaiseRequest(form.appState.phaseKind)
        onClicked: form.appState.raiseRequest()
    }
}
