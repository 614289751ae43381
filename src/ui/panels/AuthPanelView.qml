import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quorvinex.Ui

// Everything below the title bar: sign-in, pairing, waiting, the approved screen with the two
// downloads, and once both models are on disk the dashboard. The arrangement is made anew when it
// changes, so the animations in it start from their first state.
Item {
    id: panel

    required property var appState

    readonly property int arrangement: PanelRules.arrangement(appState.phaseKind, appState.modelsReady)
    readonly property int content: PanelRules.content(appState.phaseKind)

    Loader {
        objectName: "arrangement"
        anchors.fill: parent
        sourceComponent: {
            switch (panel.arrangement) {
            case PanelRules.Dashboard:
                return dashboard
            case PanelRules.TwoColumn:
                return twoColumns
            default:
                return singleColumn
            }
        }
    }

    // The components and inline components below read the panel by its id, which qmllint does not
    // follow into a component (it would with ComponentBehavior: Bound, but Qt 6.4's Loader refuses
    // bound components); the lines that do so are marked for it.
    Component {
        id: dashboard
        DashboardStrip {
            objectName: "dashboard"
            relay: panel.appState.relayClient // qmllint disable unqualified
            metrics: panel.appState.metrics // qmllint disable unqualified
            engine: panel.appState.textEngine // qmllint disable unqualified
            visionEngine: panel.appState.visionEngine // qmllint disable unqualified
        }
    }

    Component {
        id: singleColumn
        Flickable {
            id: flick
            objectName: "singleColumn"
            contentWidth: width
            contentHeight: column.height
            boundsBehavior: Flickable.StopAtBounds
            // Only a column taller than the panel scrolls; otherwise a drag moves the window.
            interactive: contentHeight > height + 0.5
            clip: true
            ScrollBar.vertical: ScrollBar {
                policy: flick.interactive ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }

            ColumnLayout {
                id: column

                // Logo, badge, phase content and footer with its padding: all but the spacing.
                readonly property real pieces: Math.ceil(logo.implicitHeight) + Math.ceil(badge.implicitHeight)
                                               + Math.ceil(content.implicitHeight) + Math.ceil(footer.implicitHeight) + 20
                // How much taller than the panel the column would be with gaps of 22 and spacers of
                // at least 12 (the sign-in form outgrows the default window by some 10 points even
                // at the layout's own line heights, and an error line adds 30 to 60).
                readonly property real excess: Math.max(0, pieces + 2 * 12 + 5 * 22 - flick.height)
                // What gives, so that the screens fit the default window: first the spacers' minimum,
                // only empty space at the ends; then the five gaps alike, keeping their rhythm, down
                // to 12. Past that the column scrolls, as in any window too short for it. Whole points,
                // as the layout rounds each height: the spacers take up what is left over.
                readonly property real spacerMinimum: Math.max(0, Math.floor(12 - excess / 2))

                objectName: "singleColumnLayout"
                width: flick.width
                height: Math.max(implicitHeight, flick.height)
                spacing: Math.max(12, Math.floor(22 - Math.max(0, excess - 2 * 12) / 5))

                Item {
                    objectName: "topSpacer"
                    Layout.fillHeight: true
                    Layout.minimumHeight: column.spacerMinimum
                }
                AppLogoView {
                    id: logo
                    objectName: "panelLogo"
                    Layout.alignment: Qt.AlignHCenter
                    size: 44
                    style: LogoTextStyle.CirclingWord
                }
                CompatibilityBadge {
                    id: badge
                    Layout.alignment: Qt.AlignHCenter
                    isCompatible: Platform.supportsOnDeviceModels()
                }
                PhaseContent {
                    id: content
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: column.width
                }
                Item {
                    objectName: "bottomSpacer"
                    Layout.fillHeight: true
                    Layout.minimumHeight: column.spacerMinimum
                }
                PanelFooter {
                    id: footer
                    Layout.alignment: Qt.AlignHCenter
                    Layout.bottomMargin: 20
                }
            }
        }
    }

    Component {
        id: twoColumns
        ColumnLayout {
            objectName: "twoColumns"
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: 0

                Item {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredWidth: 1
                    PhaseContent {
                        anchors.centerIn: parent
                        width: Math.min(implicitWidth, parent.width)
                    }
                }
                Rectangle {
                    Layout.fillHeight: true
                    implicitWidth: 1
                    color: AppPalette.hairline
                }
                Item {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredWidth: 1
                    Column {
                        anchors.centerIn: parent
                        spacing: 16
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: "ON YOUR PHONE"
                            color: AppPalette.textTertiary
                            font.family: Fonts.system
                            font.pixelSize: 10
                            font.weight: Font.DemiBold
                            font.letterSpacing: 0.6
                            height: Fonts.lineHeight(font.pixelSize)
                        }
                        PairingFlowAnimation {
                            objectName: "pairingIllustration"
                            anchors.horizontalCenter: parent.horizontalCenter
                        }
                    }
                }
            }
            PanelFooter {
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: 20
            }
        }
    }

    // The form or screen of the current phase.
    component PhaseContent: Loader {
        objectName: "phaseContent"
        sourceComponent: {
            switch (panel.content) { // qmllint disable unqualified
            case PanelRules.SignIn:
                return signIn
            case PanelRules.Pairing:
                return pairing
            case PanelRules.Waiting:
                return waiting
            default:
                return approved
            }
        }
    }

    // Still beside the turning logo: one texture a frame instead of its every piece. The texture
    // reaches past the links by their focus rings.
    component PanelFooter: Column {
        objectName: "panelFooter"
        spacing: 10
        layer.enabled: true
        layer.sourceRect: Qt.rect(-6, -6, width + 12, height + 12)
        PoweredByFooter {
            anchors.horizontalCenter: parent.horizontalCenter
        }
        LegalFooterBar {
            anchors.horizontalCenter: parent.horizontalCenter
        }
    }

    Component {
        id: signIn
        SignInForm {
            appState: panel.appState // qmllint disable unqualified
        }
    }
    Component {
        id: pairing
        PairingForm {
            appState: panel.appState // qmllint disable unqualified
        }
    }
    Component {
        id: waiting
        WaitingScreen {
            appState: panel.appState // qmllint disable unqualified
        }
    }
    Component {
        id: approved
        ApprovedScreen {
            appState: panel.appState // qmllint disable unqualified
        }
    }
}
