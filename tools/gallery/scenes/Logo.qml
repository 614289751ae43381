import QtQuick
import Quorvinex.Ui
import Quorvinex.Gallery

SceneList {
    Scene {
        name: "logo-none-20"
        width: 80; height: 80; settle: 900
        Item { AppLogoView { anchors.centerIn: parent; size: 20; style: LogoTextStyle.None } }
    }
    Scene {
        name: "logo-none-44"
        width: 140; height: 140; settle: 900
        Item { AppLogoView { anchors.centerIn: parent; size: 44; style: LogoTextStyle.None } }
    }
    Scene {
        name: "logo-circlingWord-20"
        width: 110; height: 110; settle: 900
        Item { AppLogoView { anchors.centerIn: parent; size: 20; style: LogoTextStyle.CirclingWord } }
    }
    Scene {
        name: "logo-circlingWord-44"
        width: 200; height: 200; settle: 900
        Item { AppLogoView { anchors.centerIn: parent; size: 44; style: LogoTextStyle.CirclingWord } }
    }
    Scene {
        name: "logo-lettersAsDots-20"
        width: 80; height: 80; settle: 900
        Item { AppLogoView { anchors.centerIn: parent; size: 20; style: LogoTextStyle.LettersAsDots } }
    }
    Scene {
        name: "logo-lettersAsDots-44"
        width: 140; height: 140; settle: 900
        Item { AppLogoView { anchors.centerIn: parent; size: 44; style: LogoTextStyle.LettersAsDots } }
    }
    // At rest, as with reduced motion: wheel at 0 (violet to the right), blur 10, scale 1.06.
    Scene {
        name: "logo-reducedMotion-44"
        width: 440; height: 200; settle: 400
        Item {
            Row {
                anchors.centerIn: parent
                spacing: 40
                AppLogoView { anchors.verticalCenter: parent.verticalCenter; size: 44; style: LogoTextStyle.CirclingWord; reduceMotion: true }
                AppLogoView { anchors.verticalCenter: parent.verticalCenter; size: 44; style: LogoTextStyle.None; reduceMotion: true }
                AppLogoView { anchors.verticalCenter: parent.verticalCenter; size: 44; style: LogoTextStyle.LettersAsDots; reduceMotion: true }
            }
        }
    }
    // A large star at rest, to see the wheel and the glows.
    Scene {
        name: "logo-large-reducedMotion"
        width: 400; height: 400; settle: 400
        Item { AppLogoView { anchors.centerIn: parent; size: 200; style: LogoTextStyle.None; reduceMotion: true } }
    }
}
