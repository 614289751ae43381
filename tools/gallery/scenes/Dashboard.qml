import QtQuick
import Quorvinex.Ui
import Quorvinex.Gallery

SceneList {
    // Stand-ins with the members the dashboard reads.
    component Relay: QtObject {
        property int state: RelayTypes.Connected
        property int activeModel: RelayTypes.None
        property date lastIncomingAt
        property double totalRequestsHandled: 0
        property var lastQueryError: null
    }
    component Metrics: QtObject {
        property double cpuUsage: 0
        property double gpuMemoryPressure: 0
    }
    component Engine: QtObject {
        property int loadStateKind: ModelLoadState.Ready
    }

    Scene {
        name: "dashboard-idle-no-request"
        width: 1000
        height: 556
        settle: 600
        DashboardStrip {
            relay: Relay {}
            metrics: Metrics { cpuUsage: 0; gpuMemoryPressure: 0.6 }
            engine: Engine {}
            visionEngine: Engine { loadStateKind: ModelLoadState.Idle }
        }
    }

    Scene {
        name: "dashboard-running-7s"
        width: 1000
        height: 556
        settle: 600
        DashboardStrip {
            relay: Relay {
                activeModel: RelayTypes.Base
                lastIncomingAt: new Date(Date.now() - 7200)
                totalRequestsHandled: 1234567
            }
            metrics: Metrics { cpuUsage: 0.85; gpuMemoryPressure: 1.2 }
            engine: Engine {}
            visionEngine: Engine {}
        }
    }

    Scene {
        name: "dashboard-running-65s"
        width: 1000
        height: 556
        settle: 900
        DashboardStrip {
            relay: Relay {
                state: RelayTypes.Connecting
                activeModel: RelayTypes.Base
                lastIncomingAt: new Date(Date.now() - 65200)
                totalRequestsHandled: 12
            }
            metrics: Metrics { cpuUsage: 0.29; gpuMemoryPressure: 0.5999 }
            engine: Engine {}
            visionEngine: Engine { loadStateKind: ModelLoadState.Loading }
        }
    }

    Scene {
        name: "dashboard-error-failed-model"
        width: 1000
        height: 556
        settle: 600
        DashboardStrip {
            relay: Relay {
                state: RelayTypes.RejectedNotApproved
                lastIncomingAt: new Date(Date.now() - 5 * 60 * 1000)
                totalRequestsHandled: 3
                lastQueryError: ({ message: "The vision model is not loaded.", occurredAt: new Date(Date.now() - 3 * 60 * 1000) })
            }
            metrics: Metrics { cpuUsage: 0.6; gpuMemoryPressure: 0 }
            engine: Engine {}
            visionEngine: Engine { loadStateKind: ModelLoadState.Failed }
        }
    }

    Scene {
        name: "dashboard-disconnected-eye-active"
        width: 1000
        height: 556
        settle: 600
        DashboardStrip {
            relay: Relay {
                state: RelayTypes.Disconnected
                activeModel: RelayTypes.Eye
                totalRequestsHandled: 0
            }
            metrics: Metrics { cpuUsage: 0.999; gpuMemoryPressure: 0.8499 }
            engine: Engine { loadStateKind: ModelLoadState.Idle }
            visionEngine: Engine {}
        }
    }
}
