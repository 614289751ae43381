#include "relay/NetworkRelayClient.h"

#include "relay/RefusedFrame.h"
#include "relay/RelayLog.h"
#include "service/DesktopAPI.h"
#include "service/DeviceIdentity.h"
#include "service/InstallationSettings.h"

#include <QJsonDocument>
#include <QNetworkRequest>
#include <QWebSocket>

#include <cmath>

#include <malloc.h>

#include <utility>

namespace
{

constexpr auto endedProperty = "quorvinexEnded";

// The first failure after a working connection is a warning; the retries of an unreachable relay
// that follow (every 30 s at most) are debug lines.
void logConnectionFailure(int attempt, const QString &reason)
{
    if (attempt == 0)
        qCWarning(quorvinexRelay).noquote() << "The relay connection failed:" << reason;
    else
        qCDebug(quorvinexRelay).nospace().noquote() << "The relay connection failed again (attempt " << attempt << "): " << reason;
}

// Frames of this many characters and more leave buffers of megabytes behind.
constexpr qsizetype largeFrameSize = 1024 * 1024;

// Buffers freed after a large frame or a connection's end stay with the allocator, which would
// keep most of them (tens of MB after a few hostile frames) for the process's life: they go back
// to the system, once the event that used them is over.
void returnFreedMemorySoon()
{
    // One trim for a burst of frames: each walks the whole heap.
    static bool pending = false;
    if (std::exchange(pending, true))
        return;
    QTimer::singleShot(0, [] {
        pending = false;
        malloc_trim(0);
    });
}

// Heart-beats keep coming while the connection is down; a lost answer is worth a warning.
void logLostFrame(const QJsonObject &frame)
{
    const QString type = frame.value(QLatin1StringView("type")).toString();
    if (type == QLatin1StringView("pong"))
        qCDebug(quorvinexRelay) << "No open relay connection for a heart-beat";
    else
        qCWarning(quorvinexRelay) << "No open relay connection: the" << type << "frame for query"
                                  << frame.value(QLatin1StringView("request_id")).toString() << "is lost";
}

} // namespace

NetworkRelayClient::NetworkRelayClient(InferenceEngine &engine, OCREngine &visionEngine, QObject *parent)
    : QObject(parent)
    , m_queries(engine, visionEngine, [this](const QJsonObject &frame) {
        sendFrame(frame);
    })
{
    connect(&m_queries, &RelayQueryHandler::totalRequestsHandledChanged, this, &NetworkRelayClient::totalRequestsHandledChanged);
    connect(&m_queries, &RelayQueryHandler::activeModelChanged, this, &NetworkRelayClient::activeModelChanged);
    connect(&m_queries, &RelayQueryHandler::lastIncomingAtChanged, this, &NetworkRelayClient::lastIncomingAtChanged);
    connect(&m_queries, &RelayQueryHandler::lastQueryErrorChanged, this, &NetworkRelayClient::lastQueryErrorChanged);
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &NetworkRelayClient::open);
    m_openingTimer.setSingleShot(true);
    connect(&m_openingTimer, &QTimer::timeout, this, [this] {
        // Logged before openingFailed() counts the attempt.
        logConnectionFailure(m_reconnectAttempt,
                             QStringLiteral("no answer to the opening within %1 ms").arg(qint64(m_timing.openingTimeout.count())));
        if (m_socket)
            openingFailed(m_socket);
    });
    connect(&m_heartbeatTimer, &QTimer::timeout, this, &NetworkRelayClient::sendHeartbeat);
}

NetworkRelayClient::~NetworkRelayClient()
{
    // The socket reports its end synchronously, and whoever observes this client may be half
    // destroyed already (a root state holding it as a member): nothing is reported or scheduled.
    m_heartbeatTimer.stop();
    m_reconnectTimer.stop();
    m_openingTimer.stop();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

QVariant NetworkRelayClient::lastQueryErrorVariant() const
{
    const std::optional<RelayQueryError> error = m_queries.lastQueryError();
    return error ? QVariant::fromValue(*error) : QVariant();
}

QUrl NetworkRelayClient::relayURL()
{
    const std::optional<QString> segment = InstallationSettings::current().encodedRelayPathSegment();
    if (!segment)
        return {};
    QString base = DesktopAPI::serviceBaseURL().toString();
    base.remove(QStringLiteral("https://"));
    return QUrl(QStringLiteral("wss://") + base + QStringLiteral("/network/") + *segment);
}

std::chrono::milliseconds NetworkRelayClient::reconnectDelay(int attempt)
{
    const double seconds = std::min(std::pow(1.6, attempt), 30.0);
    return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

void NetworkRelayClient::setState(RelayConnectionState state)
{
    m_state = state;
    Q_EMIT stateChanged();
}

void NetworkRelayClient::start(const QString &accessToken)
{
    m_currentAccessToken = accessToken;
    m_wantsConnection = true;
    m_reconnectAttempt = 0;
    open();
}

void NetworkRelayClient::open()
{
    if (!m_wantsConnection || !m_currentAccessToken)
        return;
    // A connection the caller starts supersedes one the back-off had scheduled.
    m_reconnectTimer.stop();
    if (m_socket)
        retire(m_socket);
    const QUrl url = relayURL();
    if (url.isEmpty()) {
        // Told at start with the installation's other problems; no retry changes it.
        qCWarning(quorvinexRelay) << "The relay is not connected: the installation's relay path segment is not one segment of an address";
        setState(RelayConnectionState::Disconnected);
        return;
    }
    setState(RelayConnectionState::Connecting);

    QNetworkRequest request(url);
    request.setTransferTimeout(DesktopAPI::requestTimeoutMs);
    request.setRawHeader("Authorization", "Bearer " + m_currentAccessToken->toUtf8());

    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    socket->setMaxAllowedIncomingMessageSize(maxIncomingMessageSize);
    socket->setMaxAllowedIncomingFrameSize(maxIncomingMessageSize);
    m_socket = socket;
    // Reports are tied to their own connection: those of a replaced one are ignored.
    connect(socket, &QWebSocket::connected, this, [this, socket] {
        if (socket != m_socket)
            return;
        m_openingTimer.stop();
        const QJsonObject hello{{QStringLiteral("device_uuid"), DeviceIdentity::deviceUUID()}};
        socket->sendTextMessage(QString::fromUtf8(QJsonDocument(hello).toJson(QJsonDocument::Compact)));
    });
    connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString &text) {
        if (socket == m_socket && !socket->property(endedProperty).toBool())
            handleMessage(text);
        if (text.size() >= largeFrameSize)
            returnFreedMemorySoon();
    });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [socket](const QByteArray &data) {
        if (!socket->property(endedProperty).toBool())
            qCWarning(quorvinexRelay) << "Refused a binary relay frame of" << data.size() << "bytes: the relay speaks text";
        if (data.size() >= largeFrameSize)
            returnFreedMemorySoon();
    });
    // A frame over the limit ends the connection with whatever of it the socket had read.
    connect(socket, &QObject::destroyed, this, [] {
        returnFreedMemorySoon();
    });
    // Each report is logged before it ends the connection; a retired socket's reports are not ours.
    connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        if (!socket->property(endedProperty).toBool())
            qCDebug(quorvinexRelay) << "The relay connection closed: code" << socket->closeCode() << socket->closeReason();
        connectionEnded(socket);
    });
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, socket] {
        if (!socket->property(endedProperty).toBool())
            logConnectionFailure(m_reconnectAttempt, socket->errorString());
        // An opening answered with anything but 101 is reported here while the server may keep
        // the connection open: it has failed all the same.
        if (socket == m_socket && m_openingTimer.isActive())
            openingFailed(socket);
        else if (socket->state() == QAbstractSocket::UnconnectedState)
            connectionEnded(socket);
    });
    m_openingTimer.start(m_timing.openingTimeout);
    socket->open(request);
    startHeartbeat();
}

void NetworkRelayClient::retire(QWebSocket *socket)
{
    // Its reports are ignored from now on; it is deleted once closed, or after a grace period.
    socket->setProperty(endedProperty, true);
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    QTimer::singleShot(5000, socket, &QObject::deleteLater);
}

void NetworkRelayClient::connectionEnded(QWebSocket *socket)
{
    if (socket != m_socket || socket->property(endedProperty).toBool())
        return;
    socket->setProperty(endedProperty, true);
    m_openingTimer.stop();
    // The server's close code and the end of reading arrive as one report here: 4403 (not
    // approved) stays visible until the next attempt instead of being overwritten.
    setState(int(socket->closeCode()) == 4403 ? RelayConnectionState::RejectedNotApproved : RelayConnectionState::Disconnected);
    scheduleReconnect();
}

void NetworkRelayClient::openingFailed(QWebSocket *socket)
{
    connectionEnded(socket);
    socket->abort();
}

void NetworkRelayClient::stop()
{
    m_wantsConnection = false;
    m_currentAccessToken.reset();
    m_heartbeatTimer.stop();
    m_reconnectTimer.stop();
    m_openingTimer.stop();
    if (m_socket)
        retire(std::exchange(m_socket, nullptr));
    setState(RelayConnectionState::Disconnected);
}

void NetworkRelayClient::startHeartbeat()
{
    m_heartbeatTimer.stop();
    m_heartbeatTimer.start(m_timing.heartbeatInterval);
}

void NetworkRelayClient::sendHeartbeat()
{
    sendFrame(QJsonObject{{QStringLiteral("type"), QStringLiteral("pong")}});
}

void NetworkRelayClient::scheduleReconnect()
{
    if (!m_wantsConnection)
        return;
    ++m_reconnectAttempt;
    const auto delay = reconnectDelay(m_reconnectAttempt);
    m_reconnectTimer.start(std::chrono::milliseconds(std::llround(double(delay.count()) * m_timing.backoffScale)));
}

void NetworkRelayClient::sendFrame(const QJsonObject &frame)
{
    if (m_socket && m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
    else
        logLostFrame(frame);
}

void NetworkRelayClient::handleMessage(const QString &text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        logRefusedFrame(text.size(), QStringLiteral("not JSON (%1 at %2)").arg(error.errorString()).arg(error.offset));
        return;
    }
    if (!document.isObject()) {
        logRefusedFrame(text.size(), QStringLiteral("not a JSON object"));
        return;
    }
    const QJsonObject frame = document.object();
    const QJsonValue type = frame.value(QLatin1StringView("type"));
    if (!type.isString()) {
        logRefusedFrame(text.size(), QStringLiteral("no text type"));
        return;
    }
    if (m_state != RelayConnectionState::Connected) {
        setState(RelayConnectionState::Connected);
        m_reconnectAttempt = 0;
    }
    if (type.toString() != QLatin1StringView("query")) {
        qCDebug(quorvinexRelay) << "Relay frame of type" << type.toString() << "ignored";
        return;
    }
    m_queries.handleQuery(frame, text.size());
}
