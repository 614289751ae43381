#pragma once

#include <QDBusUnixFileDescriptor>
#include <QString>

// Keeps the system from sleeping or idling the process away while this object lives: a
// systemd-logind "sleep:idle" inhibitor. Without logind (containers, other init systems) it
// silently holds nothing.
class ProcessActivity
{
public:
    explicit ProcessActivity(const QString &reason);

    [[nodiscard]] bool isHeld() const { return m_lock.isValid(); }

private:
    QDBusUnixFileDescriptor m_lock; // the inhibitor lasts as long as this descriptor is open
};
