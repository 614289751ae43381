pragma ComponentBehavior: Bound

import QtQuick
import Qt5Compat.GraphicalEffects
import Quorvinex.Ui

// A miniature phone that shows, in a loop, what the user does there to pair this computer: tap
// the flagged Network icon, accept and approve the request, see the device paired. Three dots
// under the phone tell the step.
Column {
    id: illustration

    // The step shown: 0 the tap screen, 1 the approve screen, any other value the paired screen.
    property int step: 0
    // Milliseconds between two steps.
    property int stepInterval: 3000

    spacing: 10

    // Steps by the wall clock, whatever the display's refresh.
    SteadyTimer {
        objectName: "stepTimer"
        interval: illustration.stepInterval
        running: illustration.visible
        onTriggered: illustration.step = (illustration.step + 1) % 3
    }

    Item {
        objectName: "phone"
        anchors.horizontalCenter: parent.horizontalCenter
        width: 170
        height: 340
        // The screens stay well inside the rounded corners, so a plain rectangular clip is enough.
        clip: true

        Rectangle {
            anchors.fill: parent
            radius: 26
            color: Hex.color("08080F")
        }

        StepScreen {
            objectName: "tapScreen"
            shown: illustration.step === 0

            Column {
                anchors.centerIn: parent
                topPadding: 20
                spacing: 14

                Caption {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(implicitWidth, 140)
                    text: "Tap the flagged Network icon"
                }
                IconRow {
                    anchors.horizontalCenter: parent.horizontalCenter
                    flagged: true
                }
                IconLabel {
                    anchors.horizontalCenter: parent.horizontalCenter
                }
            }
        }

        StepScreen {
            objectName: "approveScreen"
            shown: illustration.step === 1

            Column {
                anchors.centerIn: parent
                width: parent.width
                topPadding: 18
                spacing: 10

                Caption {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Accept and approve"
                }
                ApprovalSheet {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: parent.width - 24
                }
            }
        }

        StepScreen {
            objectName: "pairedScreen"
            shown: illustration.step !== 0 && illustration.step !== 1

            Column {
                anchors.centerIn: parent
                topPadding: 18
                spacing: 16

                Caption {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Paired — ready to use"
                }
                Column {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 4
                    IconRow {
                        anchors.horizontalCenter: parent.horizontalCenter
                        flagged: false
                    }
                    IconLabel {
                        anchors.horizontalCenter: parent.horizontalCenter
                    }
                }
                Column {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 4
                    PairedDeviceIcon {
                        anchors.horizontalCenter: parent.horizontalCenter
                    }
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "Ostrelin\nAI Labs"
                        horizontalAlignment: Text.AlignHCenter
                        color: AppPalette.white(0.55)
                        font.family: Fonts.system
                        font.pixelSize: 7
                    }
                }
            }
        }

        Rectangle {
            anchors.fill: parent
            radius: 26
            color: "transparent"
            border.width: 5
            border.color: Hex.color("1A1A26")
        }
    }

    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 5

        Repeater {
            model: 3
            delegate: Rectangle {
                id: dot
                required property int index
                readonly property real restingOpacity: index === illustration.step ? 0.6 : 0.25

                objectName: "stepDot" + index
                width: 5
                height: 5
                radius: 2.5
                color: "white"
                Component.onCompleted: opacity = restingOpacity

                Fade on opacity {
                    to: dot.restingOpacity
                }
            }
        }
    }

    // One screen of the phone; the outgoing and the incoming screen cross-fade, both visible
    // while they do.
    component StepScreen: Item {
        id: screen
        property bool shown: false

        anchors.fill: parent
        visible: opacity > 0
        Component.onCompleted: opacity = shown ? 1 : 0

        Fade on opacity {
            to: screen.shown ? 1 : 0
        }
    }

    // Goes in 0.4 s from where the property stands to each new `to`, at the decorations' pace
    // (the owner sets the first value itself).
    component Fade: PacedAnimation {
        // The first `to` comes while the owner is made: no fade to it.
        property bool made: false
        loops: 1
        duration: 400
        easing.type: Easing.Bezier
        easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
        Component.onCompleted: made = true
        onToChanged: {
            if (!made)
                return
            running = false
            running = true
        }
    }

    component Caption: Text {
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        color: AppPalette.white(0.4)
        font.family: Fonts.system
        font.pixelSize: 9
    }

    component IconLabel: Text {
        text: "Network"
        color: AppPalette.white(0.35)
        font.family: Fonts.system
        font.pixelSize: 8
    }

    // An app icon with no picture on it.
    component PlainAppIcon: Rectangle {
        width: 34
        height: 34
        radius: 17
        border.width: 0.5
        border.color: AppPalette.white(0.2)
        gradient: Gradient {
            GradientStop { position: 0; color: AppPalette.white(0.14) }
            GradientStop { position: 1; color: AppPalette.white(0.06) }
        }
    }

    component IconRow: Row {
        property bool flagged: false

        spacing: 10

        PlainAppIcon {}
        NetworkIcon {
            objectName: "networkIcon"
            flagged: parent.flagged
        }
        PlainAppIcon {}
    }

    // The yellow Network app icon with its glow, and on the tap screen the red flag asking for a tap.
    component NetworkIcon: Item {
        id: networkIcon

        property bool flagged: false

        width: 34
        height: 34

        Item {
            id: disc
            anchors.fill: parent
            visible: false

            Rectangle {
                anchors.fill: parent
                radius: width / 2
                // Turned so the gradient runs from the top-left to the bottom-right; the end
                // colours are those of a corner-to-corner gradient where it meets the circle.
                rotation: -45
                gradient: Gradient {
                    GradientStop { position: 0; color: Qt.rgba(250 / 255, 204 / 255, 21 / 255, 0.956) }
                    GradientStop { position: 1; color: Qt.rgba(250 / 255, 204 / 255, 21 / 255, 0.744) }
                }
            }
        }
        // The disc with its glow, blurred once and kept.
        DropShadow {
            anchors.fill: disc
            source: disc
            cached: true
            transparentBorder: true
            horizontalOffset: 0
            verticalOffset: 0
            // A deviation of 6: DropShadow's is (radius + 1) / 3.3333.
            radius: 6 * 3.3333 - 1
            samples: 2 * Math.ceil(radius) + 1
            color: Qt.rgba(250 / 255, 204 / 255, 21 / 255, 0.5)
        }

        Symbol {
            anchors.centerIn: parent
            name: "display"
            size: 12
            color: "white"
        }
        Symbol {
            anchors.centerIn: parent
            anchors.verticalCenterOffset: -2
            name: "wifi"
            size: 5
            color: "white"
        }

        Item {
            objectName: "flagBadge"
            visible: networkIcon.flagged
            anchors.centerIn: parent
            anchors.horizontalCenterOffset: 14
            anchors.verticalCenterOffset: -14
            width: 12
            height: 12

            Rectangle {
                anchors.fill: parent
                radius: 6
                color: Hex.color("EF4444")
                border.width: 0.8
                border.color: "black"
            }
            Text {
                anchors.centerIn: parent
                objectName: "flagMark"
                text: "!"
                color: "white"
                font.family: Fonts.system
                font.pixelSize: 7
                font.weight: Font.ExtraBold
            }

            // Pulses whenever the tap screen shows, not only the first time.
            PacedAnimation on scale {
                running: networkIcon.flagged && networkIcon.visible
                from: 1
                to: 1.15
                duration: 900
                alternates: true
                framesPerSecond: 3
                easing.type: Easing.Bezier
                easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
            }
        }
    }

    // The request as the phone shows it, with two buttons that are only pictures.
    component ApprovalSheet: Rectangle {
        implicitHeight: sheet.implicitHeight + 24
        radius: 12
        color: AppPalette.white(0.06)
        border.width: 1
        border.color: AppPalette.white(0.12)

        Column {
            id: sheet
            x: 12
            y: 12
            width: parent.width - 24
            spacing: 8

            Text {
                text: "Ostrelin AI Labs"
                color: "white"
                font.family: Fonts.system
                font.pixelSize: 10
                font.weight: Font.Bold
            }
            Text {
                width: parent.width
                text: "Linux · requested just now. This device will be able to process requests you send it."
                wrapMode: Text.Wrap
                color: AppPalette.white(0.45)
                font.family: Fonts.system
                font.pixelSize: 7
            }
            Rectangle {
                width: parent.width
                height: 32
                radius: 6
                color: AppPalette.white(0.04)

                Text {
                    x: 6
                    y: 6
                    width: parent.width - 12
                    height: parent.height - 12
                    text: "By approving, you agree to route Quorvinex requests to this device for processing…"
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                    color: AppPalette.white(0.3)
                    font.family: Fonts.system
                    font.pixelSize: 6
                }
            }
            Row {
                width: parent.width
                spacing: 6

                SheetButton {
                    width: (parent.width - parent.spacing) / 2
                    label: "Reject"
                    labelColor: AppPalette.white(0.6)
                    color: AppPalette.white(0.08)
                }
                SheetButton {
                    width: (parent.width - parent.spacing) / 2
                    label: "Approve"
                    labelColor: Hex.color("08080F")
                    color: Hex.color("34D399")
                }
            }
        }
    }

    component SheetButton: Rectangle {
        property alias label: text.text
        property alias labelColor: text.color

        implicitHeight: text.implicitHeight + 12
        radius: 6

        Text {
            id: text
            anchors.centerIn: parent
            font.family: Fonts.system
            font.pixelSize: 9
            font.weight: Font.DemiBold
        }
    }

    // The computer as the phone lists it once paired, with its green status dot.
    component PairedDeviceIcon: Item {
        width: 30
        height: 30

        Rectangle {
            anchors.fill: parent
            radius: 15
            border.width: 0.5
            border.color: AppPalette.white(0.3)
            gradient: Gradient {
                GradientStop { position: 0; color: AppPalette.white(0.14) }
                GradientStop { position: 1; color: AppPalette.white(0.06) }
            }
        }
        Symbol {
            anchors.centerIn: parent
            name: "desktopcomputer"
            size: 13
            color: "white"
        }
        Rectangle {
            anchors.centerIn: parent
            anchors.horizontalCenterOffset: 11
            anchors.verticalCenterOffset: 11
            width: 9
            height: 9
            radius: 4.5
            color: Hex.color("34D399")
            border.width: 1
            border.color: "black"
        }
    }
}
