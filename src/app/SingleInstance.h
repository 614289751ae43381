#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

// One running copy per user and application id. The first copy holds a lock file named after the
// id in a folder only this user can enter ($XDG_RUNTIME_DIR, else one of our own in the temporary
// folder) and listens on a local socket beside it; a later copy finds the lock taken, asks the
// holder over the socket to come to the front and should then exit. The lock goes with the
// process that held it, so a copy that crashed blocks nobody.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    // An empty id means no check: every copy runs.
    explicit SingleInstance(QString applicationID, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when another copy runs (it was asked to come to the front); false when this copy is
    // the first (it then listens), when there is no id, or when no private folder can be had.
    [[nodiscard]] bool handOverToRunningCopy();

    // What came of the request to the running copy.
    enum class HandOver {
        // There was no request: handOverToRunningCopy() returned false or was not called.
        None,
        // The running copy could not be reached.
        NotAsked,
        // It took the request but gave no answer (it ended, or is still starting after the wait).
        Unconfirmed,
        // It answered: it brought its window to the front.
        Raised,
    };
    [[nodiscard]] HandOver handOver() const;

    // Where the socket lives: the folder above / id + ".instance"; the lock is id + ".lock".
    [[nodiscard]] QString socketPath() const;

Q_SIGNALS:
    // A later copy asked this one to come to the front. `activationToken` is the desktop's
    // activation token that copy was started with (XDG_ACTIVATION_TOKEN), or empty.
    void activationRequested(const QString &activationToken);

private:
    [[nodiscard]] QString folder() const;
    void serve(class QLocalSocket *socket);

    QString m_applicationID;
    QLocalServer m_server;
    int m_lock = -1;
    HandOver m_handOver = HandOver::None;
};
