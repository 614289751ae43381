/*
 * Speaks WebSocket with devices and phones on the test service's own TLS port and passes frames
 * between them. The handler given to the service checks path and token and hands the socket to
 * m_server; its newConnection signal then leads to accept() or acceptPhone(), depending on the
 * path. Device connections are appended to m_connections and stay there after closing, so the last
 * entry is the current device and older ones keep their recorded frames. A phone's query is
 * remembered by request id until the device's answer is sent back to that phone.
 */
#include "TestRelay.h"

#include "TestService.h"

#include <QJsonDocument>
#include <QSslSocket>
#include <QWebSocket>

TestRelay::TestRelay(TestService &service, const QString &pathSegment, QObject *parent)
    : QObject(parent)
    , m_server(QStringLiteral("test relay"), QWebSocketServer::NonSecureMode)
    , m_path(service.baseURL().path() + QStringLiteral("/network/") + pathSegment)
    , m_phonePath(service.baseURL().path() + QStringLiteral("/network/phone"))
{
    // m_server does not listen on a port; its sockets arrive through handleConnection() below. The
    // loop empties the queue, as several may be waiting.
    QObject::connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket *socket = m_server.nextPendingConnection()) {
            if (socket->requestUrl().path() == m_phonePath) {
                acceptPhone(socket);
                continue;
            }
            const QByteArray authorization = socket->request().rawHeader("Authorization");
            // "Bearer " is seven characters, so "Bearer abc" gives "abc"; any other form gives an
            // empty token.
            accept(socket, authorization.startsWith("Bearer ") ? authorization.mid(7) : QByteArray());
        }
    });
    service.setUpgradeHandler([this](QSslSocket *socket, const TestService::Request &request) {
        const QByteArray authorization = request.header("authorization");
        const QByteArray token = authorization.startsWith("Bearer ") ? authorization.mid(7) : QByteArray();
        const bool phone = request.path == m_phonePath;
        // Phones pass without a token check. For devices an empty list accepts any token, and a
        // wrong path is answered 404 whatever the token is.
        if (!phone && (request.path != m_path || (!m_acceptedTokens.isEmpty() && !m_acceptedTokens.contains(QString::fromUtf8(token))))) {
            socket->write(request.path != m_path ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
                                                 : "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
            socket->disconnectFromHost();
            return;
        }
        // The TLS session is already up; the WebSocket server speaks plain frames over it.
        socket->setParent(nullptr);
        // Remembered because the socket has no parent now; the destructor deletes those that are
        // left.
        m_handedOver.append(socket);
        m_server.handleConnection(socket);
        // The service only peeked at the handshake, so its bytes still wait in the socket and need
        // not raise readyRead again. The signal is repeated from the event loop to make the
        // WebSocket server read them.
        if (socket->bytesAvailable() > 0)
            QMetaObject::invokeMethod(socket, "readyRead", Qt::QueuedConnection);
    });
}

TestRelay::~TestRelay()
{
    // abort() cuts at once, without waiting for a closing handshake, before the TLS sockets below
    // are deleted.
    for (const QPointer<QWebSocket> &phone : std::as_const(m_phones)) {
        if (phone)
            phone->abort();
    }
    for (const Connection &connection : std::as_const(m_connections)) {
        if (connection.socket)
            connection.socket->abort();
    }
    // A WebSocket hears of its socket's deletion and lets go of it.
    for (const QPointer<QSslSocket> &socket : std::as_const(m_handedOver))
        delete socket.data();
}

void TestRelay::accept(QWebSocket *socket, const QByteArray &token)
{
    socket->setParent(this);
    m_connections.append({socket, token, {}, {}, {}});
    // The slot keeps an index, not a reference: a later append may move the entries, but none is
    // ever removed, so the index stays right.
    const qsizetype index = m_connections.size() - 1;
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this, index, socket](const QString &text) {
        Connection &connection = m_connections[index];
        const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
        // The first frame with a "device_uuid" is the hello. It goes into rawFrames but not into
        // frames; a later frame with that key is treated as an ordinary one.
        if (connection.deviceUUID.isNull() && frame.contains(QStringLiteral("device_uuid"))) {
            connection.deviceUUID = frame.value(QStringLiteral("device_uuid")).toString();
            connection.rawFrames.append(text);
            Q_EMIT helloReceived();
            // The hello is recorded and announced before the refusal, so a test can observe it
            // from an unapproved device too.
            if (!m_approved) {
                socket->close(QWebSocketProtocol::CloseCode(4403), QStringLiteral("not approved"));
                return;
            }
            if (m_greets)
                socket->sendTextMessage(QStringLiteral("{\"type\":\"welcome\"}"));
            return;
        }
        connection.rawFrames.append(text);
        connection.frames.append(frame);
        forwardToPhone(frame, text);
        Q_EMIT frameReceived(frame);
    });
}

void TestRelay::acceptPhone(QWebSocket *socket)
{
    socket->setParent(this);
    m_phones.append(socket);
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString &text) {
        const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
        // Text that is not a JSON object parses to an empty one, has no type and so is reported as
        // a command.
        if (frame.value(QStringLiteral("type")).toString() != QLatin1StringView("query")) {
            Q_EMIT phoneCommand(frame);
            return;
        }
        const QString requestID = frame.value(QStringLiteral("request_id")).toString();
        Connection *device = current();
        // A phone asking while no device is connected gets an error with its own request id, so it
        // need not wait for an answer that cannot come.
        if (!device || !device->socket || device->socket->state() != QAbstractSocket::ConnectedState) {
            const QJsonObject error{{QStringLiteral("type"), QStringLiteral("error")},
                                    {QStringLiteral("request_id"), requestID},
                                    {QStringLiteral("message"), QStringLiteral("No desktop is connected.")}};
            socket->sendTextMessage(QString::fromUtf8(QJsonDocument(error).toJson(QJsonDocument::Compact)));
            return;
        }
        // Noted before the query is sent on. If two phones use the same id, the later one replaces
        // the earlier and gets the answer.
        m_pendingQueries.insert(requestID, socket);
        device->socket->sendTextMessage(text);
    });
}

void TestRelay::forwardToPhone(const QJsonObject &frame, const QString &text)
{
    const QString type = frame.value(QStringLiteral("type")).toString();
    if (type != QLatin1StringView("response") && type != QLatin1StringView("error"))
        return;
    // take() removes the entry, so one answer is forwarded per query and a second with the same id
    // is dropped. The pointer is null for an unknown id or a phone that has gone.
    const QPointer<QWebSocket> phone = m_pendingQueries.take(frame.value(QStringLiteral("request_id")).toString());
    if (phone)
        phone->sendTextMessage(text);
}

TestRelay::Connection *TestRelay::current()
{
    // The pointer leads into the list and holds only until the next device connects.
    return m_connections.isEmpty() ? nullptr : &m_connections.last();
}

int TestRelay::openConnections() const
{
    int open = 0;
    for (const Connection &connection : m_connections)
        open += connection.socket && connection.socket->state() == QAbstractSocket::ConnectedState;
    return open;
}

void TestRelay::sendText(const QString &text)
{
    // Without a current device, this and the other sending and closing methods do nothing and
    // report nothing.
    if (Connection *connection = current(); connection && connection->socket)
        connection->socket->sendTextMessage(text);
}

void TestRelay::sendBinary(const QByteArray &data)
{
    if (Connection *connection = current(); connection && connection->socket)
        connection->socket->sendBinaryMessage(data);
}

void TestRelay::send(const QJsonObject &frame)
{
    sendText(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
}

void TestRelay::close(int code)
{
    // Sends a close frame with the code, whereas drop() cuts the connection without one.
    if (Connection *connection = current(); connection && connection->socket)
        connection->socket->close(QWebSocketProtocol::CloseCode(code));
}

void TestRelay::drop()
{
    if (Connection *connection = current(); connection && connection->socket)
        connection->socket->abort();
}

QList<QJsonObject> TestRelay::framesOfType(const QString &type) const
{
    QList<QJsonObject> matching;
    if (m_connections.isEmpty())
        return matching;
    // Looks at the newest connection only; the hello is not found here, as accept() keeps it out
    // of frames.
    for (const QJsonObject &frame : m_connections.last().frames) {
        if (frame.value(QStringLiteral("type")).toString() == type)
            matching.append(frame);
    }
    return matching;
}
