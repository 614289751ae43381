pragma Singleton
import QtQuick

// The one map from the symbol names the views use to icons of the Material Icons font.
QtObject {
    readonly property var ligatures: ({
        "rectangle.portrait.and.arrow.right": "logout",
        "checkmark.circle.fill": "check_circle",
        "exclamationmark.triangle.fill": "warning",
        "shippingbox.fill": "inventory_2",
        "eye.fill": "visibility",
        "eye": "visibility",
        "brain": "psychology",
        "tray.full.fill": "inbox",
        "pause.fill": "pause",
        "play.fill": "play_arrow",
        "trash": "delete_outline",
        "display": "desktop_windows",
        "wifi": "wifi",
        "desktopcomputer": "computer",
        "hourglass": "hourglass_empty"
    })

    function ligature(name: string): string {
        const found = ligatures[name]
        if (found === undefined) {
            console.warn("No icon for symbol", name)
            return ""
        }
        return found
    }
}
