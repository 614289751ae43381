import QtQuick
import Quorvinex.Ui

// The window's content: the title bar over the panel, on the ambient background.
Item {
    id: splash

    required property var appState

    readonly property bool accountControls: PanelRules.showsAccountControls(appState.phaseKind)

    AmbientBackground {
        anchors.fill: parent
    }

    Column {
        anchors.fill: parent
        spacing: 0

        WindowTopBar {
            objectName: "topBar"
            width: parent.width
            isAuthenticated: splash.accountControls
            showLogo: splash.accountControls
            onSignOut: splash.appState.signOut()
        }
        AuthPanelView {
            objectName: "authPanel"
            width: parent.width
            height: parent.height - 44
            appState: splash.appState
        }
    }
}
