pragma ComponentBehavior: Bound

import QtQuick

// One line of text whose digits each stand centred in a cell as wide as the font's widest digit,
// so a count or a percentage keeps its width as its digits change. (The fonts' own tabular
// figures are a font feature that Qt 6.4's Text cannot switch on.)
Row {
    id: line

    property string text
    property color color: "white"
    property font font

    // The advance of the widest of the ten digits.
    readonly property real digitWidth: {
        let widest = 0
        for (let digit = 0; digit <= 9; ++digit)
            widest = Math.max(widest, metrics.advanceWidth(String(digit)))
        return widest
    }

    FontMetrics {
        id: metrics
        font: line.font
    }

    Repeater {
        model: line.text.length

        Text {
            required property int index
            readonly property string character: line.text.charAt(index)

            width: character >= "0" && character <= "9" ? line.digitWidth : implicitWidth
            horizontalAlignment: Text.AlignHCenter
            text: character
            color: line.color
            font: line.font
        }
    }
}
