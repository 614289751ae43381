import QtQuick
import Quorvinex.Ui
import Quorvinex.Gallery

SceneList {
    Scene {
        name: "symbols"
        width: 520
        height: 330

        Column {
            anchors.fill: parent
            anchors.margins: 12
            spacing: 4
            Repeater {
                model: Object.keys(Symbols.ligatures)
                delegate: Row {
                    required property string modelData
                    spacing: 10
                    Symbol { name: parent.modelData; size: 13; color: "white" }
                    Text { text: parent.modelData; color: AppPalette.textSecondary; font.family: Fonts.system; font.pixelSize: 11 }
                }
            }
        }
    }
}
