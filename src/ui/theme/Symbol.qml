import QtQuick
import Quorvinex.Ui

// A named symbol drawn as an icon-font glyph, sized like the text beside it.
Text {
    id: symbol

    // One of the names in Symbols.
    required property string name
    // The font size the symbol stands beside.
    property real size: 13

    text: Symbols.ligature(name)
    font.family: Fonts.symbols
    // Icon glyphs sit inside a padded em square; this matches a symbol's height to the text's.
    font.pixelSize: Math.round(size * 1.2)
    renderType: Text.QtRendering
}
