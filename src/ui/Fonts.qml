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
}
