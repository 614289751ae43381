/*
 * Keeps one flag, whether motion is reduced, in line with a desktop setting read over D-Bus. The
 * constructor takes a forced value from the environment or else subscribes to changes and asks for
 * the current value without blocking. The reply and later change signals both end in
 * setAnimationsEnabled(), which checks, inverts and stores the value. Until a usable answer
 * arrives the flag stays false.
 */
#include "ui/illustration/MotionPreference.h"

#include "ui/UiLog.h"

#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

using namespace Qt::Literals::StringLiterals;

namespace
{
const QString portalService = u"org.freedesktop.portal.Desktop"_s;
const QString portalPath = u"/org/freedesktop/portal/desktop"_s;
const QString settingsInterface = u"org.freedesktop.portal.Settings"_s;
const QString interfaceGroup = u"org.gnome.desktop.interface"_s;
const QString animationsKey = u"enable-animations"_s;

// Read() wraps the value in one variant more than SettingChanged does.
QVariant unwrapped(QVariant value)
{
    // Peels however many layers there are, so both callers get the bare value.
    while (value.canConvert<QDBusVariant>() && value.metaType() == QMetaType::fromType<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}
} // namespace

MotionPreference::MotionPreference(QObject *parent)
    : QObject(parent)
{
    const QByteArray forced = qgetenv("QUORVINEX_REDUCE_MOTION");
    if (!forced.isEmpty()) {
        // Any non-empty text except exactly "0" reduces motion. Returning here skips the
        // subscription, so the forced value holds for the object's lifetime.
        m_reduced = forced != "0";
        return;
    }
    // Without the desktop portal (a bare window manager, a test session) motion stays on; that is
    // common, so the reasons are debug lines.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        qCDebug(quorvinexUi) << "No session bus: the desktop's motion preference is not followed";
        return;
    }
    // Subscribing before the read leaves no gap in which a change could go unnoticed. The slot is
    // matched by its text at run time, so a changed signature must be changed here too.
    if (!bus.connect(portalService,
                     portalPath,
                     settingsInterface,
                     u"SettingChanged"_s,
                     this,
                     SLOT(handleSettingChanged(QString, QString, QDBusVariant))))
        qCDebug(quorvinexUi) << "Changes of the desktop's motion preference are not followed:" << bus.lastError().message();
    QDBusMessage read = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, u"Read"_s);
    read << interfaceGroup << animationsKey;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(read), this);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        if (reply.isError())
            qCDebug(quorvinexUi) << "The desktop portal gave no motion preference:" << reply.error().message();
        else
            setAnimationsEnabled(unwrapped(QVariant::fromValue(reply.value())));
    });
}

void MotionPreference::handleSettingChanged(const QString &group, const QString &key, const QDBusVariant &value)
{
    // The signal also reports other settings, which are ignored here.
    if (group == interfaceGroup && key == animationsKey)
        setAnimationsEnabled(unwrapped(value.variant()));
}

void MotionPreference::setAnimationsEnabled(const QVariant &value)
{
    // Without this check toBool() would turn an invalid value into false, which reads as a wish
    // for reduced motion.
    if (value.metaType() != QMetaType::fromType<bool>()) {
        qCDebug(quorvinexUi) << "The desktop's animation setting is not a boolean:" << value;
        return;
    }
    const bool reduced = !value.toBool();
    if (reduced == m_reduced)
        return;
    m_reduced = reduced;
    Q_EMIT reducedChanged();
}
