#include "session/ProcessActivity.h"

#include "session/SessionLog.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

using namespace Qt::Literals::StringLiterals;

ProcessActivity::ProcessActivity(const QString &reason, const QDBusConnection &bus)
{
    if (!bus.isConnected()) {
        qCDebug(quorvinexSession) << "No system bus: sleep is not held off";
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(u"org.freedesktop.login1"_s,
                                                       u"/org/freedesktop/login1"_s,
                                                       u"org.freedesktop.login1.Manager"_s,
                                                       u"Inhibit"_s);
    call << u"sleep:idle"_s << u"Quorvinex Desktop"_s << reason << u"block"_s;
    m_pending = std::make_unique<QDBusPendingCallWatcher>(bus.asyncCall(call));
    // The watcher is this object's: once it is gone, a late answer is dropped and its descriptor closed.
    QObject::connect(m_pending.get(), &QDBusPendingCallWatcher::finished, m_pending.get(), [this](QDBusPendingCallWatcher *watcher) {
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
        // Without logind (containers, other init systems) this is the normal case.
        if (reply.isError())
            qCDebug(quorvinexSession) << "logind gave no inhibitor, so sleep is not held off:" << reply.error().message();
        else
            m_lock = reply.value();
        // Deleted after this handler returns, with the answer's own copy of the descriptor.
        m_pending.release()->deleteLater();
    });
}

ProcessActivity::~ProcessActivity() = default;
