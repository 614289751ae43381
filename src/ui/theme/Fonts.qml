pragma Singleton
import QtQuick

// The typefaces the views ask for by name; their Debian packages come with the program, so the
// window looks the same on any desktop.
QtObject {
    // The system font of every text.
    readonly property string system: "Inter"
    // The rounded design of headings and large numbers.
    readonly property string rounded: "Quicksand"
    // Material Icons: each symbol is a ligature of its name (see Symbols).
    readonly property string symbols: "Material Icons"

    // The height of one line of text at a pixel size, as the layout counts it: the ascent plus
    // descent of the font it was drawn for (1.193 em). Inter's and Quicksand's boxes, each end
    // rounded up to a whole pixel, come out up to two pixels taller, and a column of them outgrows
    // the panel.
    // Single-line texts take it as their height; the glyphs are not scaled.
    function lineHeight(pixelSize: real): real {
        return Math.round(pixelSize * 1.193)
    }
}
