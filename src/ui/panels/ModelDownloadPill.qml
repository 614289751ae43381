import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvinex.Ui

// One model's download: which model, how far it has got, and the one control that fits its state.
// A view of its manager alone: a press calls the manager, and the pill follows what it publishes.
Rectangle {
    id: pill

    // A ModelDownloadManager, or anything with the same members.
    required property var manager

    readonly property int stateKind: manager.stateKind
    readonly property color stateColor: DownloadProgress.stateColor(stateKind)
    readonly property bool inProgress: stateKind === ModelDownloadState.Downloading || stateKind === ModelDownloadState.Paused

    width: 300
    implicitWidth: 300
    implicitHeight: row.implicitHeight + 16
    height: implicitHeight
    radius: 12
    color: AppPalette.white(0.05)
    border.width: 1
    border.color: AppPalette.white(0.08)

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 10

        Rectangle {
            objectName: "badge"
            Layout.alignment: Qt.AlignVCenter
            implicitWidth: 34
            implicitHeight: 34
            radius: 17
            color: Qt.rgba(pill.stateColor.r, pill.stateColor.g, pill.stateColor.b, 0.16)

            Symbol {
                objectName: "badgeSymbol"
                anchors.centerIn: parent
                name: pill.manager.kind === ModelKinds.Eye ? "eye" : "brain"
                size: 14
                color: pill.stateColor
            }
        }

        // Takes the width the badge and the control leave; a long text wraps instead of widening it.
        ColumnLayout {
            Layout.alignment: Qt.AlignVCenter
            Layout.fillWidth: true
            Layout.preferredWidth: 0
            spacing: 3

            Text {
                objectName: "title"
                Layout.fillWidth: true
                text: pill.manager.title
                color: AppPalette.white(0.9)
                font.family: Fonts.system
                font.pixelSize: 12
                font.weight: Font.DemiBold
                elide: Text.ElideRight
            }

            Text {
                objectName: "status"
                Layout.fillWidth: true
                visible: !pill.inProgress && pill.stateKind !== ModelDownloadState.Failed
                text: DownloadProgress.statusText(pill.stateKind)
                color: pill.stateKind === ModelDownloadState.Completed ? pill.stateColor : AppPalette.white(0.5)
                font.family: Fonts.system
                font.pixelSize: 10
            }

            Text {
                objectName: "failure"
                Layout.fillWidth: true
                visible: pill.stateKind === ModelDownloadState.Failed
                text: visible ? pill.manager.stateMessage : ""
                color: pill.stateColor
                font.family: Fonts.system
                font.pixelSize: 9
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }

            // The bar, as wide as the column, and the progress text.
            Item {
                objectName: "progressBar"
                Layout.fillWidth: true
                implicitHeight: 4
                visible: pill.inProgress

                Rectangle {
                    anchors.fill: parent
                    radius: 2
                    color: AppPalette.white(0.12)
                }
                Rectangle {
                    objectName: "progressFill"
                    width: parent.width * DownloadProgress.fraction(pill.manager.bytesDownloaded, pill.manager.totalBytes)
                    height: parent.height
                    radius: 2
                    color: pill.stateColor
                }
            }

            Text {
                objectName: "progressText"
                Layout.fillWidth: true
                visible: pill.inProgress
                text: visible ? DownloadProgress.text(pill.manager.bytesDownloaded, pill.manager.totalBytes) : ""
                color: AppPalette.white(0.5)
                font.family: Fonts.system
                font.pixelSize: 9
                elide: Text.ElideRight
            }
        }

        // The control of the state.
        PlainButton {
            id: stateButton
            objectName: pill.stateKind === ModelDownloadState.Failed ? "retryButton" : "downloadButton"
            Layout.alignment: Qt.AlignVCenter
            visible: pill.stateKind === ModelDownloadState.Idle || pill.stateKind === ModelDownloadState.Cancelled
                     || pill.stateKind === ModelDownloadState.Failed
            leftPadding: 10
            rightPadding: 10
            topPadding: 5
            bottomPadding: 5
            text: pill.stateKind === ModelDownloadState.Failed ? "Retry" : "Download"
            cornerRadius: height / 2
            contentItem: Text {
                text: stateButton.text
                color: "white"
                font.family: Fonts.system
                font.pixelSize: 11
                font.weight: Font.Medium
            }
            background: Rectangle {
                radius: height / 2
                color: AppPalette.white(0.14)
            }
            onClicked: pill.manager.startDownload()
        }

        PlainButton {
            objectName: "pauseButton"
            Layout.alignment: Qt.AlignVCenter
            visible: pill.stateKind === ModelDownloadState.Downloading
            contentItem: Symbol { name: "pause.fill"; size: 11; color: AppPalette.white(0.8) }
            onClicked: pill.manager.pause()
        }

        PlainButton {
            objectName: "resumeButton"
            Layout.alignment: Qt.AlignVCenter
            visible: pill.stateKind === ModelDownloadState.Paused
            contentItem: Symbol { name: "play.fill"; size: 11; color: AppPalette.white(0.8) }
            onClicked: pill.manager.resume()
        }

        Row {
            Layout.alignment: Qt.AlignVCenter
            visible: pill.stateKind === ModelDownloadState.Completed
            spacing: 10

            Symbol {
                objectName: "completedCheck"
                anchors.verticalCenter: parent.verticalCenter
                name: "checkmark.circle.fill"
                size: 13
                color: pill.stateColor
            }

            PlainButton {
                id: trash
                objectName: "trashButton"
                anchors.verticalCenter: parent.verticalCenter
                contentItem: Symbol { name: "trash"; size: 11; color: AppPalette.white(0.5) }
                HoverHandler {
                    id: trashHover
                }
                ToolTip.visible: trashHover.hovered
                ToolTip.delay: 500
                ToolTip.text: "Remove downloaded model to free up disk space — you can download it again anytime"
                onClicked: pill.manager.deleteDownload()
            }
        }
    }
}
