import QtQuick
import Quorvinex.Ui

// One line of small underlined text that opens the maker's introduction page.
Text {
    text: "Powered by Velkarod Research Labs Pvt Ltd."
    color: AppPalette.white(0.4)
    font.family: Fonts.system
    font.pixelSize: 9
    font.underline: true
    height: Fonts.lineHeight(font.pixelSize)

    TapHandler {
        onTapped: {
            const page = Installation.introductionPageURL
            // An installation without a page has nothing to open (an empty address would resolve
            // to this view's own file).
            if (page.toString() !== "")
                Qt.openUrlExternally(page)
        }
    }
    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }
}
