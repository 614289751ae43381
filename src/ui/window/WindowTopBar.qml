import QtQuick
import QtQuick.Controls.Basic
import Quorvinex.Ui

// The window's own title bar: the title, and once signed in the small logo and "Sign Out".
Item {
    id: bar

    property bool isAuthenticated: false
    property bool showLogo: false

    signal signOut()

    implicitHeight: 44

    Row {
        anchors.centerIn: parent
        spacing: 8

        AppLogoView {
            objectName: "titleLogo"
            anchors.verticalCenter: parent.verticalCenter
            visible: bar.showLogo
            size: 20
            style: LogoTextStyle.None
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: "Quorvinex - Your Private AI Vault"
            color: "white"
            font.family: Fonts.rounded
            font.pixelSize: 16
            font.weight: Font.Bold
        }
    }

    PlainButton {
        id: signOutButton
        objectName: "signOutButton"
        visible: bar.isAuthenticated
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: 15
        anchors.rightMargin: 16
        onClicked: bar.signOut()

        ToolTip.visible: hovered
        ToolTip.delay: 700
        ToolTip.text: "Sign out and reauthenticate"

        contentItem: Row {
            spacing: 5
            Symbol {
                anchors.verticalCenter: parent.verticalCenter
                name: "rectangle.portrait.and.arrow.right"
                size: 12
                color: AppPalette.white(0.6)
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "Sign Out"
                color: AppPalette.white(0.6)
                font.family: Fonts.system
                font.pixelSize: 12
                font.weight: Font.Medium
            }
        }
    }
}
