import QtQuick
import Quorvinex.Ui

// "Contact Us · Privacy Policy · Terms of Service": only the first is a link (a new mail to the
// support address); the other two are plain texts.
Row {
    spacing: 14

    component FooterText: Text {
        anchors.verticalCenter: parent.verticalCenter
        color: AppPalette.white(0.32)
        font.family: Fonts.system
        font.pixelSize: 10
        font.weight: Font.Medium
        height: Fonts.lineHeight(font.pixelSize)
    }
    component Separator: Rectangle {
        anchors.verticalCenter: parent.verticalCenter
        width: 3
        height: 3
        radius: 1.5
        color: AppPalette.white(0.18)
    }

    FooterText {
        objectName: "contactUs"
        text: "Contact Us"

        TapHandler {
            onTapped: {
                const mail = Installation.contactMailURL
                // No support address configured: nothing to write to.
                if (mail.toString() !== "")
                    Qt.openUrlExternally(mail)
            }
        }
        HoverHandler {
            cursorShape: Qt.PointingHandCursor
        }
    }
    Separator {}
    FooterText {
        objectName: "privacyPolicy"
        text: "Privacy Policy"
    }
    Separator {}
    FooterText {
        objectName: "termsOfService"
        text: "Terms of Service"
    }
}
