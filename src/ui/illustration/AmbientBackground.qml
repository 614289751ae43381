import QtQuick
import QtQuick.Shapes as Shapes
import Qt5Compat.GraphicalEffects
import Quorvinex.Ui

// The page colour with two large, soft violet glows below the middle, sized by the window. Each
// glow is blurred once at an eighth of its size and drawn scaled up (a blur that wide loses
// nothing at that scale), and the whole is kept in one layer: a frame of the window draws one
// texture for it instead of the page and two window-wide glows, half the frame on software GL.
Item {
    id: background

    layer.enabled: true

    Rectangle {
        anchors.fill: parent
        color: AppPalette.pageBackground
    }

    SoftGlow {
        objectName: "primaryGlow"
        glowColor: AppPalette.glowPrimary
        glowOpacity: 0.95
        glowWidth: 1.9 * background.width
        glowHeight: 0.62 * background.height
        blurRadius: 75
        offsetX: 0
        offsetY: 0.32 * background.height
    }

    SoftGlow {
        objectName: "secondaryGlow"
        glowColor: AppPalette.glowSecondary
        glowOpacity: 0.4125
        glowWidth: 1.2 * background.width
        glowHeight: 0.38 * background.height
        blurRadius: 70
        offsetX: 0.15 * background.width
        offsetY: 0.35 * background.height
    }

    // An ellipse, blurred with its edges fading to transparent, centred and then moved by the offsets.
    // Not named Glow: that is a type of the graphical effects module.
    component SoftGlow: Item {
        id: glow

        property color glowColor
        property real glowOpacity
        property real glowWidth
        property real glowHeight
        property real blurRadius
        property real offsetX
        property real offsetY

        readonly property real reduction: 8
        readonly property real deviation: blurRadius / reduction
        // Room around the ellipse for the blur's fade, in reduced pixels.
        readonly property real margin: Math.ceil(3 * deviation)

        width: glowWidth
        height: glowHeight
        x: (glow.parent.width - width) / 2 + offsetX
        y: (glow.parent.height - height) / 2 + offsetY
        opacity: glowOpacity

        Item {
            id: ellipse
            width: glow.glowWidth / glow.reduction + 2 * glow.margin
            height: glow.glowHeight / glow.reduction + 2 * glow.margin
            visible: false

            Shapes.Shape {
                x: glow.margin
                y: glow.margin
                width: glow.glowWidth / glow.reduction
                height: glow.glowHeight / glow.reduction
                Shapes.ShapePath {
                    fillColor: glow.glowColor
                    strokeWidth: -1
                    startX: 0
                    startY: ellipse.height / 2 - glow.margin
                    PathArc {
                        x: glow.glowWidth / glow.reduction
                        y: ellipse.height / 2 - glow.margin
                        radiusX: glow.glowWidth / glow.reduction / 2
                        radiusY: glow.glowHeight / glow.reduction / 2
                    }
                    PathArc {
                        x: 0
                        y: ellipse.height / 2 - glow.margin
                        radiusX: glow.glowWidth / glow.reduction / 2
                        radiusY: glow.glowHeight / glow.reduction / 2
                    }
                }
            }
        }

        GaussianBlur {
            anchors.centerIn: parent
            width: ellipse.width
            height: ellipse.height
            scale: glow.reduction
            source: ellipse
            deviation: glow.deviation
            radius: Math.ceil(2.5 * glow.deviation)
            samples: 2 * radius + 1
            transparentBorder: true
            cached: true
            smooth: true
        }
    }
}
