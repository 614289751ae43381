#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

// One running copy per user and application id. The first copy listens on a local socket named
// after the id in the user's runtime folder; a later copy finds it there, asks it to come to the
// front and should then exit. A socket left by a copy that crashed is taken over.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    // An empty id means no check: every copy runs.
    explicit SingleInstance(QString applicationID, QObject *parent = nullptr);

    // True when another copy runs and was asked to come to the front; false when this copy is
    // the first (it then listens) or there is no id.
    [[nodiscard]] bool handOverToRunningCopy();

    // Where the socket lives: $XDG_RUNTIME_DIR (or the temporary folder) / id + ".instance".
    [[nodiscard]] QString socketPath() const;

Q_SIGNALS:
    // A later copy asked this one to come to the front.
    void activationRequested();

private:
    void listen();

    QString m_applicationID;
    QLocalServer m_server;
};
