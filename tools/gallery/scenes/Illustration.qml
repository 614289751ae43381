import QtQuick
import Quorvinex.Ui
import Quorvinex.Gallery

SceneList {
    // The phone at one step; the step timer does not fire before the picture.
    component Phone: Item {
        property int step: 0
        property int stepInterval: 3000
        PairingFlowAnimation {
            anchors.centerIn: parent
            step: parent.step
            stepInterval: parent.stepInterval
        }
    }

    Scene {
        name: "illustration-tap"
        width: 240
        height: 400
        settle: 500
        Phone { step: 0 }
    }
    Scene {
        name: "illustration-approve"
        width: 240
        height: 400
        settle: 500
        Phone { step: 1 }
    }
    Scene {
        name: "illustration-paired"
        width: 240
        height: 400
        settle: 500
        Phone { step: 2 }
    }
    // Halfway through the fade from the tap screen to the approve screen.
    Scene {
        name: "illustration-crossfade"
        width: 240
        height: 400
        settle: 1200
        Phone { step: 0; stepInterval: 1000 }
    }

    // The waiting icon at moments after it comes on screen: rings leave at 0, 0.7 and 1.4 s.
    component Radar: Item {
        RadarWaitingIcon {
            anchors.centerIn: parent
        }
    }
    Scene {
        name: "radar-0100"
        width: 260
        height: 260
        settle: 100
        Radar {}
    }
    Scene {
        name: "radar-0800"
        width: 260
        height: 260
        settle: 800
        Radar {}
    }
    Scene {
        name: "radar-1600"
        width: 260
        height: 260
        settle: 1600
        Radar {}
    }
}
