#include "SingleInstance.h"

#include "AppLog.h"

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

using namespace Qt::Literals::StringLiterals;

namespace
{
constexpr QByteArrayView activateMessage = "activate\n";
// The first copy answers at once; a socket file without a listener refuses at once.
constexpr int handshakeTimeoutMs = 2000;
} // namespace

SingleInstance::SingleInstance(QString applicationID, QObject *parent)
    : QObject(parent)
    , m_applicationID(std::move(applicationID))
{
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (!socket->canReadLine())
                    return;
                if (socket->readLine() == activateMessage.toByteArray()) {
                    Q_EMIT activationRequested();
                    socket->write("ok\n");
                } else {
                    qCDebug(quorvinexApp) << "Ignored a message on the single-instance socket that is not an activation";
                }
                socket->disconnectFromServer();
            });
        }
    });
}

QString SingleInstance::socketPath() const
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder + u'/' + m_applicationID + u".instance"_s;
}

bool SingleInstance::handOverToRunningCopy()
{
    if (m_applicationID.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (socket.waitForConnected(handshakeTimeoutMs)) {
        socket.write(activateMessage.data(), activateMessage.size());
        socket.waitForBytesWritten(handshakeTimeoutMs);
        // Wait for the answer, so the first copy has acted before this one exits.
        if (!socket.waitForReadyRead(handshakeTimeoutMs))
            qCWarning(quorvinexApp) << "The running copy did not answer the request to come to the front:" << socket.errorString();
        return true;
    }
    // No socket file, or one left by a crashed copy: this copy is the first.
    if (socket.error() == QLocalSocket::ServerNotFoundError || socket.error() == QLocalSocket::ConnectionRefusedError)
        qCDebug(quorvinexApp) << "No running copy answers at" << socketPath();
    else
        qCWarning(quorvinexApp).nospace() << "Could not reach a running copy at " << socketPath() << ": " << socket.errorString();
    listen();
    return false;
}

void SingleInstance::listen()
{
    // No copy answered, so a socket file still there was left by one that crashed.
    QLocalServer::removeServer(socketPath());
    if (!m_server.listen(socketPath()))
        qCWarning(quorvinexApp) << "Another running copy could not be watched for:" << m_server.errorString();
}
