import QtQuick
import Qt5Compat.GraphicalEffects
import Quorvinex.Ui

// `source` (a hidden item filling this one's parent) blurred once into a cached texture, with room
// around it for the blur to spread: an alpha mask for an effect that fills the blurred shape.
Item {
    id: blurred

    required property Item source
    // Standard deviation of the blur, in points.
    property real blurRadius: 5

    readonly property int reach: Math.ceil(2.5 * blurRadius)

    x: -reach
    y: -reach
    width: parent.width + 2 * reach
    height: parent.height + 2 * reach
    visible: false
    layer.enabled: true

    GaussianBlur {
        x: blurred.reach
        y: blurred.reach
        width: blurred.source.width
        height: blurred.source.height
        source: blurred.source
        transparentBorder: true
        radius: blurred.reach
        samples: 2 * radius + 1
        deviation: blurred.blurRadius
    }
}
