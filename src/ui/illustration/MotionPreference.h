#pragma once

#include <QDBusVariant>
#include <QObject>
#include <QtQml/qqmlregistration.h>

// Whether the user asked the desktop for fewer animations: GNOME's "enable-animations" setting,
// read through the XDG settings portal and followed while the program runs. Without a portal the
// animations stay on. QUORVINEX_REDUCE_MOTION=1 (or 0) decides instead, for tests and demos.
class MotionPreference : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(Motion)
    QML_SINGLETON
    /// True when animations should rest at their final values.
    Q_PROPERTY(bool reduced READ reduced NOTIFY reducedChanged)

public:
    explicit MotionPreference(QObject *parent = nullptr);

    [[nodiscard]] bool reduced() const
    {
        return m_reduced;
    }

Q_SIGNALS:
    void reducedChanged();

private Q_SLOTS:
    void handleSettingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    void setAnimationsEnabled(const QVariant &value);

    bool m_reduced = false;
};
