import QtQuick
import Quorvinex.Ui

// The sign-in form: heading, e-mail and password bound to the root state, the failure text, and
// "Sign In".
Column {
    id: form

    required property var appState

    readonly property bool authenticating: appState.phaseKind === AppPhase.Authenticating

    width: 320
    spacing: 18

    Column {
        spacing: 4
        Text {
            text: "Sign in"
            color: AppPalette.textPrimary
            font.family: Fonts.rounded
            font.pixelSize: 22
            font.weight: Font.Bold
            height: Fonts.lineHeight(font.pixelSize)
        }
        Text {
            text: "Use the same account as your phone"
            color: AppPalette.textTertiary
            font.family: Fonts.system
            font.pixelSize: 12
            height: Fonts.lineHeight(font.pixelSize)
        }
    }

    Column {
        width: parent.width
        spacing: 12

        FieldLabel { text: "Email" }
        PanelField {
            objectName: "emailField"
            width: parent.width
            enabled: !form.authenticating
            text: form.appState.username
            onTextEdited: form.appState.username = text
        }
        FieldLabel { text: "Password" }
        PanelField {
            objectName: "passwordField"
            width: parent.width
            enabled: !form.authenticating
            echoMode: TextInput.Password
            text: form.appState.password
            onTextEdited: form.appState.password = text
            // Return signs in whatever the button shows; the operation guards itself.
            onAccepted: form.appState.signIn()
        }
    }

    Text {
        objectName: "signInError"
        visible: form.appState.phaseKind === AppPhase.AuthFailed
        width: parent.width
        text: form.appState.phaseMessage
        color: AppPalette.danger
        font.family: Fonts.system
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }

    PrimaryButton {
        objectName: "signInButton"
        width: parent.width
        maxWidth: 320
        title: "Sign In"
        busyTitle: "Signing in…"
        busy: form.authenticating
        enabled: PanelRules.canSignIn(form.appState.phaseKind, form.appState.username, form.appState.password)
        onClicked: form.appState.signIn()
    }
}
