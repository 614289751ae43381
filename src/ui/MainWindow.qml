pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Window
import Quorvinex.Ui

// The one window: frameless, with its own title bar; dragged by its background and resized from
// its edges through the window manager. Ctrl+Q quits. Whoever loads it places and shows it.
ApplicationWindow {
    id: window

    // Width of the invisible band along each edge that resizes the window.
    readonly property int edgeBand: 6

    title: "Quorvinex"
    flags: Qt.Window | Qt.FramelessWindowHint
    width: 1000
    height: 600
    minimumWidth: 900
    minimumHeight: 560
    color: AppPalette.pageBackground
    font.family: Fonts.system

    // Window managers keep the window within its minimum size; where none does (or one ignores
    // the hint), the window grows back by itself.
    onWidthChanged: if (width < minimumWidth) width = minimumWidth
    onHeightChanged: if (height < minimumHeight) height = minimumHeight

    DragHandler {
        target: null
        onActiveChanged: if (active) WindowHandover.move(window)
    }

    SplashView {
        objectName: "splash"
        anchors.fill: parent
        appState: AppState
    }

    Shortcut {
        sequences: ["Ctrl+Q"]
        context: Qt.ApplicationShortcut
        onActivated: Qt.quit()
    }

    ResizeBand { edges: Qt.LeftEdge; anchors { left: parent.left; top: parent.top; bottom: parent.bottom } width: window.edgeBand; cursorShape: Qt.SizeHorCursor }
    ResizeBand { edges: Qt.RightEdge; anchors { right: parent.right; top: parent.top; bottom: parent.bottom } width: window.edgeBand; cursorShape: Qt.SizeHorCursor }
    ResizeBand { edges: Qt.TopEdge; anchors { left: parent.left; right: parent.right; top: parent.top } height: window.edgeBand; cursorShape: Qt.SizeVerCursor }
    ResizeBand { edges: Qt.BottomEdge; anchors { left: parent.left; right: parent.right; bottom: parent.bottom } height: window.edgeBand; cursorShape: Qt.SizeVerCursor }
    ResizeBand { edges: Qt.LeftEdge | Qt.TopEdge; x: 0; y: 0; width: 2 * window.edgeBand; height: 2 * window.edgeBand; cursorShape: Qt.SizeFDiagCursor }
    ResizeBand { edges: Qt.RightEdge | Qt.BottomEdge; anchors { right: parent.right; bottom: parent.bottom } width: 2 * window.edgeBand; height: 2 * window.edgeBand; cursorShape: Qt.SizeFDiagCursor }
    ResizeBand { edges: Qt.RightEdge | Qt.TopEdge; anchors { right: parent.right; top: parent.top } width: 2 * window.edgeBand; height: 2 * window.edgeBand; cursorShape: Qt.SizeBDiagCursor }
    ResizeBand { edges: Qt.LeftEdge | Qt.BottomEdge; anchors { left: parent.left; bottom: parent.bottom } width: 2 * window.edgeBand; height: 2 * window.edgeBand; cursorShape: Qt.SizeBDiagCursor }

    component ResizeBand: MouseArea {
        required property int edges
        z: 100
        hoverEnabled: true
        onPressed: WindowHandover.resize(window, edges)
    }
}
