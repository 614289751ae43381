import QtQuick
import Quorvinex.Ui

// "Contact Us · Privacy Policy · Terms of Service": only the first is a link (a new mail to the
// support address), drawn like the two plain texts beside it.
Row {
    id: bar

    // Whether the texts take their whole line, descenders included: where the bar stands on the
    // window's bottom edge. Otherwise they take the layout's line height, as the panels count it.
    property bool wholeLines: false

    spacing: 14

    component FooterText: Text {
        // Whether it takes its whole line (see wholeLines).
        property bool wholeLine: false

        anchors.verticalCenter: parent.verticalCenter
        color: AppPalette.white(0.32)
        font.family: Fonts.system
        font.pixelSize: 10
        font.weight: Font.Medium
        height: wholeLine ? implicitHeight : Fonts.lineHeight(font.pixelSize)
    }
    component Separator: Rectangle {
        anchors.verticalCenter: parent.verticalCenter
        width: 3
        height: 3
        radius: 1.5
        color: AppPalette.white(0.18)
    }

    PlainButton {
        id: contactUs
        objectName: "contactUs"
        anchors.verticalCenter: parent.verticalCenter
        implicitHeight: bar.wholeLines ? implicitContentHeight : Fonts.lineHeight(10)
        text: "Contact Us"

        onClicked: {
            const mail = Installation.contactMailURL
            // No support address configured: nothing to write to.
            if (mail.toString() !== "")
                Qt.openUrlExternally(mail)
        }

        contentItem: Text {
            text: contactUs.text
            color: AppPalette.white(0.32)
            font.family: Fonts.system
            font.pixelSize: 10
            font.weight: Font.Medium
        }
        HoverHandler {
            cursorShape: Qt.PointingHandCursor
        }
    }
    Separator {}
    FooterText {
        objectName: "privacyPolicy"
        wholeLine: bar.wholeLines
        text: "Privacy Policy"
    }
    Separator {}
    FooterText {
        objectName: "termsOfService"
        wholeLine: bar.wholeLines
        text: "Terms of Service"
    }
}
