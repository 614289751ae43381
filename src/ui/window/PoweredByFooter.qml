import QtQuick
import Quorvinex.Ui

// One line of small underlined text that opens the maker's introduction page.
PlainButton {
    id: link

    objectName: "poweredBy"
    implicitHeight: Fonts.lineHeight(9)
    text: "Powered by Velkarod Research Labs Pvt Ltd."

    onClicked: {
        const page = Installation.introductionPageURL
        // An installation without a page has nothing to open (an empty address would resolve
        // to this view's own file).
        if (page.toString() !== "")
            Qt.openUrlExternally(page)
    }

    contentItem: Text {
        text: link.text
        color: AppPalette.white(0.4)
        font.family: Fonts.system
        font.pixelSize: 9
        font.underline: true
    }
    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }
}
