import QtQuick
import Quorvinex.Ui
import Quorvinex.Gallery

// Each view sits in an Item: the gallery sizes a scene's root to the window, and the views keep
// their own size.
SceneList {
    Scene {
        name: "footers-badge-compatible"
        width: 320
        height: 60
        Item {
            CompatibilityBadge {
                anchors.centerIn: parent
                isCompatible: true
            }
        }
    }
    Scene {
        name: "footers-badge-incompatible"
        width: 400
        height: 60
        Item {
            CompatibilityBadge {
                anchors.centerIn: parent
                isCompatible: false
            }
        }
    }
    // As the sign-in panel stacks them at its foot.
    Scene {
        name: "footers-panel"
        width: 320
        height: 80
        Item {
            Column {
                anchors.centerIn: parent
                spacing: 10
                PoweredByFooter {
                    anchors.horizontalCenter: parent.horizontalCenter
                }
                LegalFooterBar {
                    anchors.horizontalCenter: parent.horizontalCenter
                }
            }
        }
    }
    // The dashboard ends with the legal line alone.
    Scene {
        name: "footers-legal"
        width: 320
        height: 50
        Item {
            LegalFooterBar {
                anchors.centerIn: parent
            }
        }
    }
}
