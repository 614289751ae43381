import QtQuick
import Quorvinex.Ui

// The frame of a dashboard card: a faint fill with a hairline drawn inside its edge.
Rectangle {
    radius: 16
    color: AppPalette.white(0.06)
    border.width: 1
    border.color: AppPalette.white(0.1)
    antialiasing: true
}
