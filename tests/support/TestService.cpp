/*
 * Serves scripted HTTP/1.1 replies over TLS and records the requests. Each accepted socket gets a
 * Connection; readRequests() collects its bytes and cuts out one complete request at a time,
 * respond() chooses the reply, and send() writes it or breaks it off as the reply demands. The
 * busy flag allows one reply at a time per connection, so requests sent back to back are answered
 * in order. A WebSocket handshake leaves this path: its socket goes to the upgrade handler and its
 * Connection is freed.
 */
#include "TestService.h"

#include "TestCertificates.h"
#include "service/InstallationSettings.h"

#include <QJsonDocument>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

// Lives as long as its socket: freed by the destroyed signal, or by readRequests() when the socket
// is handed over.
struct TestService::Connection {
    QPointer<QSslSocket> socket;
    QByteArray buffer;
    bool busy = false; // a reply is being prepared; later requests wait in the buffer
};

QJsonObject TestService::Request::json() const
{
    return QJsonDocument::fromJson(body).object();
}

TestService::Reply TestService::Reply::json(int status, const QByteArray &body)
{
    Reply reply;
    reply.status = status;
    reply.body = body;
    reply.headers = {{"Content-Type", "application/json"}};
    return reply;
}

TestService::Reply TestService::Reply::json(int status, const QJsonObject &body)
{
    return json(status, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

TestService::TestService(QObject *parent)
    : QTcpServer(parent)
{
}

TestService::~TestService() = default;

bool TestService::start(quint16 port)
{
    return listen(QHostAddress::LocalHost, port);
}

QUrl TestService::origin() const
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(serverPort());
    return url;
}

QUrl TestService::baseURL() const
{
    QUrl url = publicOrigin();
    url.setPath(QStringLiteral("/quorvinex-app"));
    return url;
}

void TestService::route(const QByteArray &method, const QString &path, Handler handler)
{
    // A second handler for the same method and path replaces the first. Unlike a queued reply, a
    // handler stays after use.
    m_routes[{method, path}] = std::move(handler);
}

void TestService::enqueue(const QByteArray &method, const QString &path, const Reply &reply)
{
    // Queued replies are used up one per request, oldest first, before any route for the same key
    // is asked.
    m_queued[{method, path}].append(reply);
}

void TestService::clearReplies()
{
    // Recorded requests are kept; only the answers go.
    m_routes.clear();
    m_queued.clear();
}

QList<TestService::Request> TestService::requestsTo(const QString &path) const
{
    QList<Request> matching;
    for (const Request &request : m_requests) {
        if (request.path == path)
            matching.append(request);
    }
    return matching;
}

void TestService::installAsService(const QString &relayPathSegment) const
{
    InstallationSettings settings;
    settings.serviceBaseURL = baseURL();
    settings.relayPathSegment = relayPathSegment;
    settings.extraCAFile = TestCertificates::shared().caFile;
    settings.modelKey = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    InstallationSettings::install(settings);
}

void TestService::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    const TestCertificates &certificates = TestCertificates::shared();
    socket->setLocalCertificate(certificates.serverCertificate);
    socket->setPrivateKey(certificates.serverKey);
    // Clients are not asked for a certificate.
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);

    auto *connection = new Connection{socket, {}, false};
    connect(socket, &QSslSocket::readyRead, this, [this, connection] {
        readRequests(connection);
    });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    // No context object: the sockets still open when the service goes are deleted as its children,
    // after its own connections are cut, and their state must go with them.
    connect(socket, &QObject::destroyed, [connection] {
        delete connection;
    });
    // Comes last, so certificate, key and slots are in place before the handshake starts.
    socket->startServerEncryption();
}

namespace
{

// Splits a request head into its parts; false when the request line is malformed.
bool parseHead(const QByteArray &head, TestService::Request &request)
{
    // Splitting at '\n' leaves a '\r' on each line, which the trimming below removes.
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    // Method, target and version are required. "GET /a?x=1 HTTP/1.1" gives the path "/a" and the
    // query "x=1"; percent escapes stay as sent.
    if (requestLine.size() != 3)
        return false;
    request.method = requestLine.at(0);
    const QByteArray target = requestLine.at(1);
    const qsizetype queryStart = target.indexOf('?');
    request.path = QString::fromUtf8(queryStart < 0 ? target : target.left(queryStart));
    request.query = queryStart < 0 ? QByteArray() : target.mid(queryStart + 1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines.at(i).indexOf(':');
        // Lines without a colon or without a name before it are skipped, not treated as malformed.
        if (colon <= 0)
            continue;
        const QByteArray name = lines.at(i).left(colon).trimmed();
        // The list keeps names in the order and spelling sent, while the lookup key is lower case.
        request.headerNames.append(name);
        request.headers.insert(name.toLower(), lines.at(i).mid(colon + 1).trimmed());
    }
    return true;
}

// The body in chunks of 16 KiB, with the closing empty chunk when `complete`.
QByteArray chunkedBody(const QByteArray &body, bool complete)
{
    constexpr qsizetype chunkSize = 16 * 1024;
    QByteArray coded;
    // 40000 bytes become chunks of 16384, 16384 and 7232, with the hexadecimal sizes 4000, 4000
    // and 1c40. An empty body yields no chunk here, since a chunk of size 0 would end the body.
    for (qsizetype at = 0; at < body.size(); at += chunkSize) {
        const QByteArray chunk = body.mid(at, chunkSize);
        coded += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    }
    return complete ? coded + "0\r\n\r\n" : coded;
}

} // namespace

void TestService::readRequests(Connection *connection)
{
    QSslSocket *socket = connection->socket;
    if (!socket)
        return;
    if (connection->buffer.isEmpty() && m_upgradeHandler) {
        // A WebSocket handshake is always a connection's first request; the WebSocket side reads it
        // itself, so look without taking the bytes.
        const QByteArray peeked = socket->peek(socket->bytesAvailable());
        const qsizetype headEnd = peeked.indexOf("\r\n\r\n");
        // The bytes stay in the socket, and the next readyRead looks at the whole head again.
        if (headEnd < 0)
            return;
        Request request;
        if (parseHead(peeked.left(headEnd), request) && request.header("upgrade").toLower() == "websocket") {
            // The socket leaves this service, and so does its state: the WebSocket side cuts the
            // socket's connections, the one that would have freed it included.
            disconnect(socket, &QSslSocket::readyRead, this, nullptr);
            disconnect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
            // A connection made without a context object has the sender as its receiver, so this
            // cuts the one that deletes the Connection. It must happen before the delete below, or
            // the state would be freed twice.
            disconnect(socket, &QObject::destroyed, socket, nullptr);
            delete connection;
            m_requests.append(request);
            Q_EMIT requestReceived(request);
            m_upgradeHandler(socket, request);
            return;
        }
    }
    // Bytes are taken even while a reply is pending; they wait in the buffer until busy is
    // cleared.
    connection->buffer += socket->readAll();
    // A reply finished at once clears busy and the loop goes on to the next request. One that is
    // delayed, cut, stalled or closing leaves it set, which ends the loop.
    while (!connection->busy) {
        const qsizetype headEnd = connection->buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        Request request;
        if (!parseHead(connection->buffer.left(headEnd), request)) {
            socket->abort();
            return;
        }
        // A value that is not a number reads as 0, so the request counts as having no body.
        const qsizetype length = request.header("content-length").toLongLong();
        // The 4 is the blank line "\r\n\r\n": with the head ending at 100 and a length of 20, 124
        // bytes are needed. Anything beyond them belongs to the next request.
        if (connection->buffer.size() < headEnd + 4 + length)
            return;
        request.body = connection->buffer.mid(headEnd + 4, length);
        connection->buffer.remove(0, headEnd + 4 + length);
        // Recorded before the answer is chosen, so a handler already finds its own request in the
        // list.
        m_requests.append(request);
        Q_EMIT requestReceived(request);
        respond(connection, request);
    }
}

void TestService::respond(Connection *connection, const Request &request)
{
    const std::pair key{request.method, request.path};
    Reply reply;
    // A queued reply goes first, then the route, then 404. An emptied queue falls back to the
    // route; the query string plays no part in the match.
    if (auto queued = m_queued.find(key); queued != m_queued.end() && !queued->second.isEmpty()) {
        reply = queued->second.takeFirst();
    } else if (auto handler = m_routes.find(key); handler != m_routes.end()) {
        reply = handler->second(request);
    } else {
        reply.status = 404;
    }
    // Set before send(), which clears it again when the reply is complete.
    connection->busy = true;
    if (reply.delayMs <= 0) {
        send(connection, reply);
        return;
    }
    // The socket is the timer's context, so if it is deleted during the delay the callback does
    // not run and the freed Connection is not touched.
    QTimer::singleShot(reply.delayMs, connection->socket, [this, connection, reply] {
        send(connection, reply);
    });
}

void TestService::send(Connection *connection, const Reply &reply)
{
    QSslSocket *socket = connection->socket;
    if (!socket)
        return;
    // Cut before anything is written, so the client sees no status line.
    if (reply.drop) {
        socket->abort();
        return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " Status\r\n";
    bool hasLength = false;
    for (const auto &[name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
        // A Content-Length given by the reply is kept, so a test can announce a size other than
        // that of the body.
        hasLength = hasLength || name.toLower() == "content-length";
    }
    if (reply.chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else if (!hasLength)
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    head += "\r\n";
    socket->write(head);
    // 0 sends the head alone; a negative value turns this off. abort() discards unsent data, hence
    // the flush and the 50 ms before it.
    if (reply.dropAfter >= 0) {
        socket->write(reply.body.left(reply.dropAfter));
        socket->flush();
        QTimer::singleShot(50, socket, [socket] {
            socket->abort();
        });
        return;
    }
    if (reply.stallAfter >= 0) {
        socket->write(reply.body.left(reply.stallAfter));
        return; // stays busy: nothing more is read or written on this connection
    }
    // A chunked reply that closes after its body lacks the final empty chunk, so the client can
    // tell that the body is incomplete.
    socket->write(reply.chunked ? chunkedBody(reply.body, !reply.closeAfterBody) : reply.body);
    // Means that the reply was handed to the socket, not that the client has it. Cut and stalled
    // replies return earlier and do not emit it.
    Q_EMIT replySent();
    if (reply.closeAfterBody) {
        // Unlike abort(), this lets the data still waiting go out first.
        socket->disconnectFromHost();
        return;
    }
    connection->busy = false;
    // Bytes already in the buffer raise no further readyRead, so reading is resumed here. It goes
    // through the event loop because send() may be running inside the loop of readRequests().
    if (!connection->buffer.isEmpty())
        QTimer::singleShot(0, socket, [this, connection] {
            readRequests(connection);
        });
}
