import QtQuick
// Qualified: this file's own name, Symbols, would hide the module's singleton of that name.
import Quorvinex.Ui as Ui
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
                model: Object.keys(Ui.Symbols.ligatures)
                delegate: Row {
                    required property string modelData
                    spacing: 10
                    Ui.Symbol { name: parent.modelData; size: 13; color: "white" }
                    Text { text: parent.modelData; color: Ui.AppPalette.textSecondary; font.family: Ui.Fonts.system; font.pixelSize: 11 }
                }
            }
        }
    }
}
