import QtQuick
import Qt5Compat.GraphicalEffects
import Quorvinex.Ui

// The product's animated mark: a slim four-pointed star filled with a turning violet-magenta wheel,
// glowing and pulsing, over a ring of particles (or the product word's letters) and, in the
// CirclingWord style, the product word spinning round it. Square frame of side `frame`; nothing is
// clipped, glows and the ring spill over.
//
// Cost per frame: every blur and shadow is drawn once into a cached texture (they depend only on
// the star's shape). Per frame only the wheel is drawn anew (a conic gradient through a cached
// mask: once for the crisp star, once or twice for the glow while it cross-fades), and opacities
// and transforms change.
Item {
    id: logo

    property real size: 44
    property int style: LogoTextStyle.None
    // Whether to rest at the final values instead of moving: the desktop's setting unless told.
    property bool reduceMotion: Motion.reduced

    // The colour wheel's start angle in degrees, clockwise from the right: 0 at rest.
    property real wheelAngle: 0
    // 0 at the calm turn of the pulse (blur 5, scale 0.94), 1 at the strong one (blur 10, scale 1.06).
    property real pulseAmount: 0
    readonly property real pulse: logo.reduceMotion ? 1 : pulseAmount
    readonly property real glowBlurRadius: 5 + 5 * pulse
    readonly property real starScale: 0.94 + 0.12 * pulse

    readonly property real frame: style === LogoTextStyle.CirclingWord ? 2.2 * size : size
    // Steps a second for the turning wheel and word where they step (drawn in software, or the
    // window not active): the star's tips and the word's letters move under 3 points a step, enough
    // for a slow turn; the breath and the pulse move less. Every step redraws the whole window, 12
    // to 17 ms of a core on software GL at the window's size.
    readonly property int turnRate: size > 30 ? 6 : 3

    implicitWidth: frame
    implicitHeight: frame

    // Five evenly spaced stops, the last as the first, so the wheel has no seam.
    Gradient {
        id: wheel
        GradientStop { position: 0.0; color: AppPalette.logoViolet }
        GradientStop { position: 0.25; color: AppPalette.logoMagenta }
        GradientStop { position: 0.5; color: AppPalette.logoLilac }
        GradientStop { position: 0.75; color: AppPalette.logoIndigo }
        GradientStop { position: 1.0; color: AppPalette.logoViolet }
    }
    // The effect's angle 0 points up; the wheel's points right.
    readonly property real gradientAngle: wheelAngle + 90

    // The components below read the logo by its id, which qmllint does not follow into a component
    // (it would with ComponentBehavior: Bound, but Qt 6.4's Loader refuses bound components); the
    // lines that do so are marked for it.
    Loader {
        anchors.centerIn: parent
        sourceComponent: logo.style === LogoTextStyle.LettersAsDots ? letters : particles
    }
    Component {
        id: particles
        AnimatedParticles {
            objectName: "particles"
            size: logo.size // qmllint disable unqualified
            reduceMotion: logo.reduceMotion // qmllint disable unqualified
        }
    }
    Component {
        id: letters
        AnimatedLetters {
            objectName: "letters"
            size: logo.size // qmllint disable unqualified
            reduceMotion: logo.reduceMotion // qmllint disable unqualified
            letters: Array.from("Quorvinex")
        }
    }

    Loader {
        anchors.centerIn: parent
        active: logo.style === LogoTextStyle.CirclingWord
        sourceComponent: CircularText {
            objectName: "circlingWord"
            text: "Quorvinex"
            radius: 0.82 * logo.size // qmllint disable unqualified
            fontSize: 0.14 * logo.size // qmllint disable unqualified
            spinDuration: 12
            framesPerSecond: logo.turnRate // qmllint disable unqualified
            reduceMotion: logo.reduceMotion // qmllint disable unqualified
        }
    }

    // The glow star: the wheel seen through the star blurred at 5 and at 10, cross-faded with the
    // pulse (two cached masks instead of a blur per frame).
    Item {
        id: glowStar
        objectName: "glowStar"
        anchors.centerIn: parent
        width: logo.frame
        height: logo.frame

        FourPointStar {
            id: glowShape
            anchors.fill: parent
            visible: false
        }
        LogoStarBlur {
            id: softMask
            source: glowShape
            blurRadius: 5
        }
        LogoStarBlur {
            id: softerMask
            source: glowShape
            blurRadius: 10
        }
        ConicalGradient {
            objectName: "glowAt5"
            x: softMask.x
            y: softMask.y
            width: softMask.width
            height: softMask.height
            source: softMask
            gradient: wheel
            angle: logo.gradientAngle
            opacity: 0.7 * (1 - logo.pulse)
            visible: opacity > 0
        }
        ConicalGradient {
            objectName: "glowAt10"
            x: softerMask.x
            y: softerMask.y
            width: softerMask.width
            height: softerMask.height
            source: softerMask
            gradient: wheel
            angle: logo.gradientAngle
            opacity: 0.7 * logo.pulse
            visible: opacity > 0
        }
    }

    // The crisp star with its purple glow, and the cyan glow of both; the whole scales with the pulse.
    Item {
        id: crispStar
        objectName: "crispStar"
        anchors.centerIn: parent
        width: logo.frame
        height: logo.frame
        scale: logo.starScale

        FourPointStar {
            id: cyanShape
            anchors.fill: parent
            color: SystemColors.cyan
            visible: false
        }
        FourPointStar {
            id: purpleShape
            anchors.fill: parent
            color: SystemColors.purple
            visible: false
        }
        // The star and its purple glow as one cyan silhouette: what the cyan glow blurs.
        Item {
            id: glowingSilhouette
            readonly property int reach: Math.ceil(2.5 * 12)
            x: -reach
            y: -reach
            width: logo.frame + 2 * reach
            height: logo.frame + 2 * reach
            visible: false

            GaussianBlur {
                x: glowingSilhouette.reach
                y: glowingSilhouette.reach
                width: logo.frame
                height: logo.frame
                source: cyanShape
                transparentBorder: true
                radius: glowingSilhouette.reach
                samples: 2 * radius + 1
                deviation: 12
            }
            FourPointStar {
                x: glowingSilhouette.reach
                y: glowingSilhouette.reach
                width: logo.frame
                height: logo.frame
                color: SystemColors.cyan
            }
        }
        // Both glows in one cached texture: they depend only on the star's shape.
        Item {
            id: glows
            objectName: "glows"
            readonly property int reach: glowingSilhouette.reach + Math.ceil(2.5 * 20)
            x: -reach
            y: -reach
            width: logo.frame + 2 * reach
            height: logo.frame + 2 * reach
            layer.enabled: true
            layer.smooth: true

            GaussianBlur {
                objectName: "cyanGlow"
                x: glows.reach - glowingSilhouette.reach
                y: x
                width: glowingSilhouette.width
                height: glowingSilhouette.height
                source: glowingSilhouette
                transparentBorder: true
                radius: Math.ceil(2.5 * 20)
                samples: 2 * radius + 1
                deviation: 20
                opacity: 0.5
            }
            GaussianBlur {
                objectName: "purpleGlow"
                x: glows.reach
                y: glows.reach
                width: logo.frame
                height: logo.frame
                source: purpleShape
                transparentBorder: true
                radius: Math.ceil(2.5 * 12)
                samples: 2 * radius + 1
                deviation: 12
            }
        }

        FourPointStar {
            id: starMask
            anchors.fill: parent
            visible: false
            layer.enabled: true
        }
        ConicalGradient {
            objectName: "starFill"
            anchors.fill: parent
            source: starMask
            gradient: wheel
            angle: logo.gradientAngle
        }
    }

    // The wheel turns clockwise once every 8 s; 360 looks like 0, so the restart does not show.
    PacedAnimation {
        objectName: "wheelTurn"
        target: logo
        property: "wheelAngle"
        running: logo.visible && !logo.reduceMotion
        from: 0
        to: 360
        duration: 8000
        framesPerSecond: logo.turnRate
        // Reduced motion turned on while shown: back to the resting wheel.
        onRunningChanged: if (!running && logo.reduceMotion) logo.wheelAngle = 0
    }
    PacedAnimation {
        objectName: "pulse"
        target: logo
        property: "pulseAmount"
        running: logo.visible && !logo.reduceMotion
        from: 0
        to: 1
        duration: 1500
        alternates: true
        framesPerSecond: 3
        easing.type: Easing.Bezier
        easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
    }
}
