import QtQuick
import Quorvinex.Ui

// One picture of the gallery: what to show, at which window size, and how long after it comes on
// screen to take the picture (animations are caught at that moment).
QtObject {
    required property string name
    property int width: 400
    property int height: 300
    property int settle: 400
    property color background: AppPalette.pageBackground
    default property Component content
}
