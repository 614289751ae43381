import QtQuick

QtObject {
    default property list<Scene> scenes
}
