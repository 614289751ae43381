import QtQuick
import QtQuick.Window

// Shows each scene of every scene file in turn and saves a PNG of it, then quits.
Window {
    id: window

    required property string outputDirectory
    required property var sceneFiles
    // Only the scenes whose names contain this text; all when empty.
    property string filter: ""

    property var queue: []
    property Scene current: null

    visible: true
    color: current ? current.background : "black"

    Rectangle {
        id: stage
        anchors.fill: parent
        color: window.color

        Loader {
            id: loader
            anchors.fill: parent
        }
    }

    Timer {
        id: settleTimer
        onTriggered: window.capture()
    }

    Component.onCompleted: {
        for (const file of sceneFiles) {
            const component = Qt.createComponent(file)
            if (component.status !== Component.Ready) {
                console.error(component.errorString())
                Qt.exit(1)
                return
            }
            const list = component.createObject(window)
            for (let i = 0; i < list.scenes.length; ++i) {
                const scene = list.scenes[i]
                if (filter === "" || scene.name.indexOf(filter) >= 0)
                    queue.push(scene)
            }
        }
        next()
    }

    function next() {
        if (queue.length === 0) {
            Qt.quit()
            return
        }
        current = queue.shift()
        width = current.width
        height = current.height
        loader.sourceComponent = current.content
        settleTimer.interval = current.settle
        settleTimer.start()
    }

    function capture() {
        stage.grabToImage(result => {
            const path = outputDirectory + "/" + current.name + ".png"
            if (!result.saveToFile(path)) {
                console.error("Could not write", path)
                Qt.exit(1)
                return
            }
            console.info("wrote", path)
            loader.sourceComponent = null
            next()
        }, Qt.size(current.width, current.height))
    }
}
