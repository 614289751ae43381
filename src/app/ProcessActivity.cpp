/*
 * Asks logind over the system bus for a blocking inhibitor and keeps the descriptor from its
 * reply; a failure at any step leaves the lock invalid, as isHeld() shows.
 */
#include "ProcessActivity.h"

#include <QDBusConnection>
#include <QDBusMessage>

ProcessActivity::ProcessActivity(const QString &reason)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                                       QStringLiteral("/org/freedesktop/login1"),
                                                       QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep:idle") << QStringLiteral("Quorvinex Desktop") << reason << QStringLiteral("block");
    // Holds up the caller for two seconds at most; an error or timeout comes back as an error
    // message, not a reply.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
        m_lock = reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
}
