#include "app/SingleInstance.h"

#include "app/AppLog.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace
{
constexpr QByteArrayView activateCommand = "activate";
// A later copy waits this long for the first to listen, which it does as it starts.
constexpr int handshakeTimeoutMs = 2000;
// The first copy reads the request only once its window is up and its event loop runs, which
// takes seconds on a busy computer (many copies started at once): the later copy waits that long.
constexpr int answerTimeoutMs = 30000;
// An activation token is a short opaque word; nothing longer is read from the socket.
constexpr qint64 maxMessageSize = 4096;
constexpr qsizetype maxTokenSize = 1024;

// Only a process of this user may ask or be asked.
bool peerIsThisUser(qintptr descriptor)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return ::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == ::getuid();
}

// The token as the desktop hands it over: printable ASCII without spaces.
bool isToken(QByteArrayView token)
{
    return token.size() <= maxTokenSize && std::all_of(token.begin(), token.end(), [](char c) {
               return c > ' ' && c < 0x7f;
           });
}

} // namespace

SingleInstance::SingleInstance(QString applicationID, QObject *parent)
    : QObject(parent)
    , m_applicationID(std::move(applicationID))
{
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server.nextPendingConnection())
            serve(socket);
    });
}

SingleInstance::~SingleInstance()
{
    if (m_lock >= 0)
        ::close(m_lock);
}

void SingleInstance::serve(QLocalSocket *socket)
{
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peerIsThisUser(socket->socketDescriptor())) {
        qCWarning(quorvinexApp) << "Refused a connection to the single-instance socket from another user";
        socket->abort();
        return;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > maxMessageSize) {
                qCDebug(quorvinexApp) << "Dropped an overlong message on the single-instance socket";
                socket->abort();
            }
            return;
        }
        const QByteArray line = socket->readLine(maxMessageSize).chopped(1);
        const QByteArrayView token = QByteArrayView(line).sliced(std::min(line.size(), activateCommand.size() + 1));
        if (line.startsWith(activateCommand) && (line.size() == activateCommand.size() || line.at(activateCommand.size()) == ' ')
            && isToken(token)) {
            Q_EMIT activationRequested(QString::fromLatin1(token));
            socket->write("ok\n");
        } else {
            qCDebug(quorvinexApp) << "Ignored a message on the single-instance socket that is not an activation";
        }
        socket->disconnectFromServer();
    });
}

QString SingleInstance::folder() const
{
    if (qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"))
        return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // The temporary folder is shared by every user: ours is a folder in it that only we can enter,
    // used only while it is a real folder of ours that nobody else can enter.
    const QString path = QDir::tempPath() + u"/quorvinex-"_s + QString::number(::getuid());
    const QByteArray name = QFile::encodeName(path);
    ::mkdir(name.constData(), 0700);
    struct stat info {
    };
    if (::lstat(name.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
        return {};
    return path;
}

QString SingleInstance::socketPath() const
{
    return folder() + u'/' + m_applicationID + u".instance"_s;
}

bool SingleInstance::handOverToRunningCopy()
{
    m_handOver = HandOver::None;
    if (m_applicationID.isEmpty())
        return false;
    const QString place = folder();
    if (place.isEmpty()) {
        qCWarning(quorvinexApp) << "No private folder for the single-instance lock: other running copies are not looked for";
        return false;
    }
    const QString lockPath = place + u'/' + m_applicationID + u".lock"_s;
    m_lock = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lock < 0) {
        qCWarning(quorvinexApp).nospace() << "Could not open the single-instance lock " << lockPath << ": " << qt_error_string(errno);
        return false;
    }
    if (::flock(m_lock, LOCK_EX | LOCK_NB) == 0) {
        // This copy is the first; a socket file still there was left by a copy that ended.
        QLocalServer::removeServer(socketPath());
        if (!m_server.listen(socketPath()))
            qCWarning(quorvinexApp) << "Another running copy could not be watched for:" << m_server.errorString();
        return false;
    }
    ::close(m_lock);
    m_lock = -1;
    m_handOver = HandOver::NotAsked;

    // The holder may have taken the lock a moment ago and not listen yet.
    QLocalSocket socket;
    const QDeadlineTimer deadline(handshakeTimeoutMs);
    for (;;) {
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(int(deadline.remainingTime())))
            break;
        const bool notYet = socket.error() == QLocalSocket::ServerNotFoundError || socket.error() == QLocalSocket::ConnectionRefusedError;
        if (!notYet || deadline.hasExpired()) {
            qCWarning(quorvinexApp) << "The running copy could not be asked to come to the front:" << socket.errorString();
            return true;
        }
        QThread::msleep(20);
    }
    if (!peerIsThisUser(socket.socketDescriptor())) {
        qCWarning(quorvinexApp)
            << "The single-instance socket is held by another user; the running copy was not asked to come to the front";
        return true;
    }
    QByteArray message = activateCommand.toByteArray();
    const QByteArray token = qgetenv("XDG_ACTIVATION_TOKEN");
    if (!token.isEmpty() && isToken(token))
        message += ' ' + token;
    message += '\n';
    socket.write(message);
    if (!socket.waitForBytesWritten(answerTimeoutMs)) {
        qCWarning(quorvinexApp) << "The running copy could not be asked to come to the front:" << socket.errorString();
        return true;
    }
    m_handOver = HandOver::Unconfirmed;
    // Waits for the answer, so the first copy has acted before this one exits; the first copy
    // closes the connection right after its answer, and the answer is read before the close.
    const QDeadlineTimer answerDeadline(answerTimeoutMs);
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(int(answerDeadline.remainingTime()))) {
            if (socket.canReadLine())
                break;
            if (answerDeadline.hasExpired())
                qCWarning(quorvinexApp).nospace()
                    << "The running copy took the request to come to the front but had not confirmed it after " << answerTimeoutMs / 1000
                    << " s";
            else
                qCWarning(quorvinexApp) << "The running copy ended the connection without confirming the request to come to the front:"
                                        << socket.errorString();
            return true;
        }
    }
    if (socket.readLine(maxMessageSize).trimmed() == "ok")
        m_handOver = HandOver::Raised;
    return true;
}

SingleInstance::HandOver SingleInstance::handOver() const
{
    return m_handOver;
}
