import QtQuick
import Quorvinex.Ui

// A download manager's members, set by hand; its start counts its calls.
QtObject {
    property int kind: ModelKinds.Base
    readonly property string title: kind === ModelKinds.Eye ? "Quorvinex Eye" : "Quorvinex Base"
    property int stateKind: ModelDownloadState.Idle
    property string stateMessage: ""
    property double bytesDownloaded: 0
    property double totalBytes: 0
    property int starts: 0
    function startDownload() { starts++ }
    function pause() {}
    function resume() {}
    function deleteDownload() {}
}
