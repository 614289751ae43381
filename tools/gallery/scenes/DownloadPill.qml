import QtQuick
import Quorvinex.Ui
import Quorvinex.Gallery
import Quorvinex.StandIns

SceneList {
    id: list

    component Pills: Column {
        id: pills
        property int kind: ModelKinds.Base
        x: 20
        y: 20
        spacing: 12
        ModelDownloadPill { manager: StandInDownload { kind: pills.kind } }
        ModelDownloadPill { manager: StandInDownload { kind: pills.kind; stateKind: ModelDownloadState.Downloading } }
        ModelDownloadPill { manager: StandInDownload { kind: pills.kind; stateKind: ModelDownloadState.Downloading; bytesDownloaded: 1234567890; totalBytes: 2469135780 } }
        ModelDownloadPill { manager: StandInDownload { kind: pills.kind; stateKind: ModelDownloadState.Paused; bytesDownloaded: 618000000; totalBytes: 2469135780 } }
        ModelDownloadPill {
            manager: StandInDownload {
                kind: pills.kind
                stateKind: ModelDownloadState.Failed
                stateMessage: "The download stopped: the connection to the server was lost while the file was being received. Check your network and try again."
            }
        }
        ModelDownloadPill { manager: StandInDownload { kind: pills.kind; stateKind: ModelDownloadState.Completed; bytesDownloaded: 2469135780; totalBytes: 2469135780 } }
        ModelDownloadPill { manager: StandInDownload { kind: pills.kind; stateKind: ModelDownloadState.Cancelled } }
    }

    Scene {
        name: "download-pill-base"
        width: 340
        height: 460
        Pills { kind: ModelKinds.Base }
    }

    Scene {
        name: "download-pill-eye"
        width: 340
        height: 460
        Pills { kind: ModelKinds.Eye }
    }
}
