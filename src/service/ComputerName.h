#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The name people know this computer by: the pretty host name from systemd-hostnamed, else the
// network host name. Sent with the pairing request and shown on the waiting screen. hostnamed is
// asked without waiting and followed for renames, so reading the name never blocks; until it
// answers, and where it does not run, the network host name serves.
class ComputerName : public QObject
{
    Q_OBJECT
    /// The current name, never empty where the system has a host name.
    Q_PROPERTY(QString displayName READ displayName NOTIFY displayNameChanged)

public:
    // The one instance, on the main thread; the first call asks hostnamed.
    [[nodiscard]] static ComputerName &instance();

    [[nodiscard]] QString displayName() const;

Q_SIGNALS:
    void displayNameChanged();

private Q_SLOTS:
    void hostnamedChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);

private:
    ComputerName();
    void askHostnamed();
    void setPrettyName(const QString &name);

    QString m_prettyName;
};
