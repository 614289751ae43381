/*
 * Keeps the computer's pretty name current over the system D-Bus. The constructor subscribes to
 * property changes and then asks for the present value; the reply and later signals both lead to
 * setPrettyName. While m_prettyName is empty, displayName gives the network host name, so a failed
 * call needs no more than a debug line.
 */
#include "service/ComputerName.h"

#include "service/ServiceLog.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QSysInfo>

using namespace Qt::Literals::StringLiterals;

namespace
{
const QString service = u"org.freedesktop.hostname1"_s;
const QString path = u"/org/freedesktop/hostname1"_s;
const QString properties = u"org.freedesktop.DBus.Properties"_s;
const QString prettyHostname = u"PrettyHostname"_s;
} // namespace

ComputerName &ComputerName::instance()
{
    // Held by pointer and not deleted, so no destructor runs during static teardown at exit.
    static ComputerName *const name = new ComputerName; // lives as long as the process
    return *name;
}

ComputerName::ComputerName()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        qCDebug(quorvinexService) << "No system bus for the computer's pretty name:" << bus.lastError().message();
        return;
    }
    // Subscribed before asking, so a rename between the two is not missed. If this fails, the name
    // is still asked for once.
    if (!bus.connect(service, path, properties, u"PropertiesChanged"_s, this, SLOT(hostnamedChanged(QString, QVariantMap, QStringList))))
        qCDebug(quorvinexService) << "Renames of the computer are not followed:" << bus.lastError().message();
    askHostnamed();
}

QString ComputerName::displayName() const
{
    return m_prettyName.isEmpty() ? QSysInfo::machineHostName() : m_prettyName;
}

void ComputerName::askHostnamed()
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, properties, u"Get"_s);
    call << service << prettyHostname;
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *finished) {
        // Comes before the error check so both outcomes free the watcher, and deferred because it
        // is still emitting its signal.
        finished->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *finished;
        if (reply.isError()) {
            // Common where hostnamed does not run (containers); the host name serves instead.
            qCDebug(quorvinexService) << "hostnamed gave no pretty name:" << reply.error().message();
            return;
        }
        setPrettyName(reply.value().variant().toString());
    });
}

void ComputerName::hostnamedChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated)
{
    // The signal reports other interfaces on this path too. A new value arrives in changed; a name
    // listed in invalidated comes without one and has to be asked for again.
    if (interface != service)
        return;
    if (const auto name = changed.constFind(prettyHostname); name != changed.cend())
        setPrettyName(name->toString());
    else if (invalidated.contains(prettyHostname))
        askHostnamed();
    else
        Q_EMIT displayNameChanged(); // the network host name may be what changed
}

void ComputerName::setPrettyName(const QString &name)
{
    // m_prettyName starts empty, so an empty first reply notifies no one.
    if (name == m_prettyName)
        return;
    m_prettyName = name;
    Q_EMIT displayNameChanged();
}
