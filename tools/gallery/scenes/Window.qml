import QtQuick
import Quorvinex.Ui
import Quorvinex.Gallery
import Quorvinex.StandIns

// The window's content in each phase of the title bar, at the default size and at the minimum.
SceneList {
    component Window: SplashView {
        anchors.fill: parent
    }
    // The dashboard's objects, for its pictures.
    component Relay: QtObject {
        property int state: RelayTypes.Connected
        property int activeModel: RelayTypes.None
        property date lastIncomingAt
        property int totalRequestsHandled: 0
        property var lastQueryError: null
    }
    component Engine: QtObject {
        property int loadStateKind: ModelLoadState.Ready
    }
    // The window's content with the control named `focusName` focused as by the Tab key.
    component FocusedWindow: Window {
        id: focused
        required property string focusName
        function named(item: Item): Item {
            if (item.objectName === focusName)
                return item
            for (let i = 0; i < item.children.length; ++i) {
                const found = named(item.children[i])
                if (found)
                    return found
            }
            return null
        }
        Timer {
            interval: 100
            running: true
            onTriggered: focused.named(focused).forceActiveFocus(Qt.TabFocusReason)
        }
    }

    Scene {
        name: "window-signed-out"
        width: 1000
        height: 600
        Window { appState: StandInAppState {} }
    }
    Scene {
        name: "window-sign-in-typed"
        width: 1000
        height: 600
        Window { appState: StandInAppState { username: "ada@example.com"; password: "secret" } }
    }
    Scene {
        name: "window-authenticating"
        width: 1000
        height: 600
        Window { appState: StandInAppState { phaseKind: AppPhase.Authenticating; username: "ada@example.com"; password: "secret" } }
    }
    // A message from the service, three lines long.
    Scene {
        name: "window-auth-failed"
        width: 1000
        height: 600
        Window {
            appState: StandInAppState {
                phaseKind: AppPhase.AuthFailed
                phaseMessage: "The e-mail address or the password is not right. Check both, or reset the password in the phone app, and try again."
                username: "ada@example.com"
            }
        }
    }
    Scene {
        name: "window-auth-failed-one-line"
        width: 1000
        height: 600
        Window {
            appState: StandInAppState {
                phaseKind: AppPhase.AuthFailed
                phaseMessage: "Authentication failed."
                username: "ada@example.com"
            }
        }
    }
    // The longest failure text of the program's own: two lines.
    Scene {
        name: "window-auth-failed-two-lines"
        width: 1000
        height: 600
        Window {
            appState: StandInAppState {
                phaseKind: AppPhase.AuthFailed
                phaseMessage: "The service address must start with https://. Nothing was sent."
                username: "ada@example.com"
            }
        }
    }
    Scene {
        name: "window-ready-to-request"
        width: 1000
        height: 600
        Window { appState: StandInAppState { phaseKind: AppPhase.ReadyToRequest } }
    }
    Scene {
        name: "window-requesting"
        width: 1000
        height: 600
        Window { appState: StandInAppState { phaseKind: AppPhase.Requesting; contactPhone: "+44 20 7946 0000" } }
    }
    Scene {
        name: "window-request-failed"
        width: 1000
        height: 600
        Window { appState: StandInAppState { phaseKind: AppPhase.RequestFailed; phaseMessage: "Couldn't reach the server" } }
    }
    Scene {
        name: "window-pending-approval"
        width: 1000
        height: 600
        settle: 1200
        Window { appState: StandInAppState { phaseKind: AppPhase.PendingApproval } }
    }
    Scene {
        name: "window-approved-idle"
        width: 1000
        height: 600
        Window { appState: StandInAppState { phaseKind: AppPhase.Approved } }
    }
    Scene {
        name: "window-approved-downloading"
        width: 1000
        height: 600
        Window {
            appState: StandInAppState {
                phaseKind: AppPhase.Approved
                baseModelDownload: StandInDownload { stateKind: ModelDownloadState.Completed; bytesDownloaded: 3200000000; totalBytes: 3200000000 }
                eyeModelDownload: StandInDownload {
                    kind: ModelKinds.Eye
                    stateKind: ModelDownloadState.Downloading
                    bytesDownloaded: 905000000
                    totalBytes: 1810000000
                }
            }
        }
    }
    Scene {
        name: "window-approved-failed-and-paused"
        width: 1000
        height: 600
        Window {
            appState: StandInAppState {
                phaseKind: AppPhase.Approved
                baseModelDownload: StandInDownload {
                    stateKind: ModelDownloadState.Failed
                    stateMessage: "Could not save quorvinex-base.gguf: There is not enough free disk space. Free some space and try again."
                }
                eyeModelDownload: StandInDownload {
                    kind: ModelKinds.Eye
                    stateKind: ModelDownloadState.Paused
                    bytesDownloaded: 400000000
                    totalBytes: 1810000000
                }
            }
        }
    }
    Scene {
        name: "window-dashboard-idle"
        width: 1000
        height: 600
        Window { appState: StandInAppState { phaseKind: AppPhase.Approved; modelsReady: true } }
    }
    Scene {
        name: "window-dashboard-running"
        width: 1000
        height: 600
        settle: 600
        Window {
            appState: StandInAppState {
                phaseKind: AppPhase.Approved
                modelsReady: true
                textEngine: Engine {}
                visionEngine: Engine {}
                relayClient: Relay { activeModel: RelayTypes.Base; lastIncomingAt: new Date(Date.now() - 12200) }
            }
        }
    }
    Scene {
        name: "window-dashboard-error"
        width: 1000
        height: 600
        Window {
            appState: StandInAppState {
                phaseKind: AppPhase.Approved
                modelsReady: true
                textEngine: Engine {}
                relayClient: Relay {
                    lastIncomingAt: new Date(Date.now() - 5 * 60 * 1000)
                    totalRequestsHandled: 38
                    lastQueryError: ({ message: "The vision model is not loaded.", occurredAt: new Date(Date.now() - 3 * 60 * 1000) })
                }
            }
        }
    }
    Scene {
        name: "window-minimum-size-dashboard-idle"
        width: 900
        height: 560
        Window { appState: StandInAppState { phaseKind: AppPhase.Approved; modelsReady: true } }
    }
    Scene {
        name: "window-minimum-size-dashboard-running"
        width: 900
        height: 560
        settle: 600
        Window {
            appState: StandInAppState {
                phaseKind: AppPhase.Approved
                modelsReady: true
                textEngine: Engine {}
                visionEngine: Engine {}
                relayClient: Relay { activeModel: RelayTypes.Base; lastIncomingAt: new Date(Date.now() - 12200) }
            }
        }
    }
    Scene {
        name: "window-minimum-size-dashboard-error"
        width: 900
        height: 560
        Window {
            appState: StandInAppState {
                phaseKind: AppPhase.Approved
                modelsReady: true
                textEngine: Engine {}
                relayClient: Relay {
                    lastIncomingAt: new Date(Date.now() - 5 * 60 * 1000)
                    totalRequestsHandled: 38
                    lastQueryError: ({ message: "The vision model is not loaded.", occurredAt: new Date(Date.now() - 3 * 60 * 1000) })
                }
            }
        }
    }
    // Keyboard focus: a ring in the accent; on the window's bottom edge it keeps inside.
    Scene {
        name: "window-sign-in-focus-ring"
        width: 1000
        height: 600
        FocusedWindow { focusName: "signInButton"; appState: StandInAppState { username: "ada@example.com"; password: "secret" } }
    }
    Scene {
        name: "window-dashboard-focus-ring"
        width: 1000
        height: 600
        FocusedWindow { focusName: "contactUs"; appState: StandInAppState { phaseKind: AppPhase.Approved; modelsReady: true } }
    }
    Scene {
        name: "window-minimum-size-sign-in"
        width: 900
        height: 560
        Window { appState: StandInAppState {} }
    }
    // Too short for the form and its failure text: the column scrolls.
    Scene {
        name: "window-minimum-size-auth-failed"
        width: 900
        height: 560
        Window {
            appState: StandInAppState {
                phaseKind: AppPhase.AuthFailed
                phaseMessage: "The service address must start with https://. Nothing was sent."
                username: "ada@example.com"
            }
        }
    }
    Scene {
        name: "window-minimum-size-pending-approval"
        width: 900
        height: 560
        settle: 1200
        Window { appState: StandInAppState { phaseKind: AppPhase.PendingApproval } }
    }
    // Room to spare: the spacers share it, as in a larger window.
    Scene {
        name: "window-tall-sign-in"
        width: 1000
        height: 800
        Window { appState: StandInAppState {} }
    }
    Scene {
        name: "window-minimum-size-approved"
        width: 900
        height: 560
        Window { appState: StandInAppState { phaseKind: AppPhase.Approved } }
    }
}
