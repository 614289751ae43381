#pragma once

#include <QList>
#include <QString>

// Who this installation is: a device UUID created once and kept in the settings, and the hardware
// address of the first Ethernet interface.
namespace DeviceIdentity
{

inline constexpr QLatin1StringView deviceUUIDKey{"com.quorvinex.desktop.device_uuid"};

// Upper-case canonical UUID text; created and stored on first use, returned unchanged afterwards.
[[nodiscard]] QString deviceUUID();
// Lower-case "%02x" bytes joined by ":", or "unknown-" and the first 8 characters of the UUID.
[[nodiscard]] QString hardwareAddress();

struct Interface {
    bool ethernet = false;
    bool loopback = false;
    QByteArray address; // raw bytes
};
// The rule behind hardwareAddress() over a given interface list (in index order).
[[nodiscard]] QString hardwareAddress(const QList<Interface> &interfaces);

} // namespace DeviceIdentity
