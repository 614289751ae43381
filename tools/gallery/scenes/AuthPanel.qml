import QtQuick
import Quorvinex.Ui
import Quorvinex.Gallery

SceneList {
}
