import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvinex.Ui

// What a paired computer with both models on disk shows: the relay's state, the two models, the
// last request, the load gauges and the session's count. Reads its four objects and acts on none.
Item {
    id: dashboard

    // NetworkRelayClient: state, activeModel, lastIncomingAt, totalRequestsHandled, lastQueryError.
    required property var relay
    // SystemMetrics: cpuUsage, gpuMemoryPressure.
    required property var metrics
    // The text and vision engines: loadStateKind.
    required property var engine
    required property var visionEngine

    // Milliseconds between the counts of a running request.
    property alias tickInterval: lastRequest.tickInterval
    // When the dashboard last redrew: relative times are worked out against it.
    property date redrawnAt: new Date()

    // The two models, in their fixed places.
    readonly property var modelCards: [
        { id: "base", name: "Base", iconName: "shippingbox.fill", loadState: engine.loadStateKind,
          isActive: relay.activeModel === RelayTypes.Base },
        { id: "eye", name: "Eye", iconName: "eye.fill", loadState: visionEngine.loadStateKind,
          isActive: relay.activeModel === RelayTypes.Eye }
    ]

    // Every value the dashboard shows; any change published by the four objects redraws it (the
    // metrics publish every two seconds, which also refreshes the relative times).
    readonly property var observed: [relay.state, relay.activeModel, relay.lastIncomingAt, relay.totalRequestsHandled,
        relay.lastQueryError, metrics.cpuUsage, metrics.gpuMemoryPressure, engine.loadStateKind, visionEngine.loadStateKind]
    onObservedChanged: {
        redrawnAt = new Date()
        lastRequest.redraw(redrawnAt)
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 16

        // Header: the streaming preview and the relay chip, at the trailing edge.
        RowLayout {
            objectName: "dashboardHeader"
            Layout.fillWidth: true

            Item {
                Layout.fillWidth: true
            }

            Row {
                id: streaming
                objectName: "streamingPreview"
                Layout.alignment: Qt.AlignVCenter
                spacing: 7

                HoverHandler {
                    id: streamingHover
                }
                ToolTip.visible: streamingHover.hovered
                ToolTip.delay: 500
                ToolTip.text: "Streaming responses — coming soon"

                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Streaming"
                    color: AppPalette.white(0.35)
                    font.family: Fonts.system
                    font.pixelSize: 11
                    font.weight: Font.Medium
                }

                // A switch that is off and stays off.
                Item {
                    objectName: "streamingSwitch"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 30
                    height: 17
                    opacity: 0.55

                    Rectangle {
                        anchors.fill: parent
                        radius: height / 2
                        color: AppPalette.white(0.1)
                        antialiasing: true
                    }
                    Rectangle {
                        x: 2
                        anchors.verticalCenter: parent.verticalCenter
                        width: 13
                        height: 13
                        radius: 6.5
                        color: AppPalette.white(0.55)
                        antialiasing: true
                    }
                }

                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: soon.implicitWidth + 12
                    height: soon.implicitHeight + 4
                    radius: height / 2
                    color: Qt.rgba(0x8B / 255, 0x5C / 255, 0xF6 / 255, 0.16)

                    Text {
                        id: soon
                        anchors.centerIn: parent
                        text: "SOON"
                        color: Hex.color("C4B5FD")
                        font.family: Fonts.system
                        font.pixelSize: 9
                        font.weight: Font.Bold
                        font.letterSpacing: 0.4
                    }
                }
            }

            RelayStatusChip {
                objectName: "relayChip"
                Layout.alignment: Qt.AlignVCenter
                Layout.leftMargin: 14
                connectionState: dashboard.relay.state
            }
        }

        // The models.
        ColumnLayout {
            objectName: "modelsSection"
            Layout.fillWidth: true
            spacing: 10

            Text {
                text: "MODELS"
                color: AppPalette.textTertiary
                font.family: Fonts.system
                font.pixelSize: 10
                font.weight: Font.DemiBold
                font.letterSpacing: 0.6
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 12

                ModelCard {
                    objectName: "baseCard"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    name: dashboard.modelCards[0].name
                    iconName: dashboard.modelCards[0].iconName
                    loadState: dashboard.modelCards[0].loadState
                    isActive: dashboard.modelCards[0].isActive
                }

                ModelCard {
                    objectName: "eyeCard"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    name: dashboard.modelCards[1].name
                    iconName: dashboard.modelCards[1].iconName
                    loadState: dashboard.modelCards[1].loadState
                    isActive: dashboard.modelCards[1].isActive
                }
            }
        }

        // The last request and the gauges, taking the height left over.
        RowLayout {
            objectName: "middleRow"
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 12

            LastRequestCard {
                id: lastRequest
                objectName: "lastRequest"
                Layout.fillWidth: true
                Layout.fillHeight: true
                relay: dashboard.relay
                redrawnAt: dashboard.redrawnAt
            }

            ColumnLayout {
                Layout.fillWidth: false
                Layout.preferredWidth: 190
                Layout.maximumWidth: 190
                Layout.fillHeight: true
                spacing: 12

                RadialGaugeCard {
                    objectName: "cpuGauge"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    title: "CPU"
                    fraction: dashboard.metrics.cpuUsage
                }

                RadialGaugeCard {
                    objectName: "gpuGauge"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    title: "GPU Memory"
                    fraction: dashboard.metrics.gpuMemoryPressure
                }
            }
        }

        // The session's count, the last failed query, and the legal links, on the window's bottom
        // edge: whole lines, so no descender is cut.
        Column {
            objectName: "dashboardFooter"
            Layout.fillWidth: true
            spacing: 10

            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 22

                Row {
                    spacing: 4

                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "tray.full.fill"
                        size: 11
                        color: AppPalette.textTertiary
                    }
                    Text {
                        objectName: "handledCount"
                        anchors.verticalCenter: parent.verticalCenter
                        text: DashboardFormat.requestsHandledText(dashboard.relay.totalRequestsHandled)
                        color: AppPalette.textTertiary
                        font.family: Fonts.system
                        font.pixelSize: 11
                        font.weight: Font.Medium
                    }
                }

                Row {
                    objectName: "errorLabel"
                    visible: !!dashboard.relay.lastQueryError
                    spacing: 4

                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "exclamationmark.triangle.fill"
                        size: 11
                        color: Hex.color("EF4444")
                    }
                    Text {
                        objectName: "errorLine"
                        anchors.verticalCenter: parent.verticalCenter
                        text: parent.visible ? DashboardFormat.errorLine(dashboard.relay.lastQueryError, dashboard.redrawnAt) : ""
                        color: Hex.color("EF4444")
                        font.family: Fonts.system
                        font.pixelSize: 11
                        font.weight: Font.Medium
                    }
                }
            }

            LegalFooterBar {
                anchors.horizontalCenter: parent.horizontalCenter
                wholeLines: true
            }
        }
    }
}
