#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QString>

#include <memory>

class QDBusPendingCallWatcher;

// Keeps the system from sleeping or idling the process away while this object lives: a
// systemd-logind "sleep:idle" inhibitor. It is asked for without waiting (logind may take a while
// to answer, and the object is built on the main thread) and held from its answer until this
// object goes. Without logind (containers, other init systems) it holds nothing; a debug line says
// why.
class ProcessActivity
{
public:
    // `bus` is where logind is asked; tests point it at a private bus.
    explicit ProcessActivity(const QString &reason, const QDBusConnection &bus = QDBusConnection::systemBus());
    ~ProcessActivity();
    ProcessActivity(const ProcessActivity &) = delete;
    ProcessActivity &operator=(const ProcessActivity &) = delete;

    // True once logind has answered with the inhibitor.
    [[nodiscard]] bool isHeld() const
    {
        return m_lock.isValid();
    }

private:
    std::unique_ptr<QDBusPendingCallWatcher> m_pending; // logind's answer, until it arrives
    QDBusUnixFileDescriptor m_lock; // the inhibitor lasts as long as this descriptor is open
};
