import QtQuick
import Quorvinex.Ui

// The root state's members, set by hand; its operations count their calls.
QtObject {
    property int phaseKind: AppPhase.SignedOut
    property string phaseMessage: ""
    property string username: ""
    property string password: ""
    property string contactPhone: ""
    property bool modelsReady: false
    property QtObject baseModelDownload: StandInDownload { kind: ModelKinds.Base }
    property QtObject eyeModelDownload: StandInDownload { kind: ModelKinds.Eye }
    property QtObject textEngine: QtObject { property int loadStateKind: ModelLoadState.Idle }
    property QtObject visionEngine: QtObject { property int loadStateKind: ModelLoadState.Idle }
    property QtObject relayClient: QtObject {
        property int state: RelayTypes.Connected
        property int activeModel: RelayTypes.None
        property date lastIncomingAt
        property int totalRequestsHandled: 0
        property var lastQueryError: null
    }
    property QtObject metrics: QtObject {
        property real cpuUsage: 0.12
        property real gpuMemoryPressure: 0
    }
    property int signIns: 0
    property int requests: 0
    property int cancels: 0
    property int signOuts: 0
    function signIn() { signIns++ }
    function raiseRequest() { requests++ }
    function cancelRequest() { cancels++ }
    function signOut() { signOuts++ }
}
