#include "NetworkRelayClient.h"

#include "DesktopAPI.h"
#include "DeviceIdentity.h"
#include "InstallationSettings.h"
#include "JsonWholeNumber.h"
#include "RelayLog.h"
#include "StrictBase64.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QWebSocket>

#include <cmath>

namespace
{

constexpr auto endedProperty = "quorvinexEnded";
constexpr qint64 defaultMaxTokens = 640;
constexpr qint64 defaultMaxPixels = 1'003'520;

QString stringOrEmpty(const QJsonObject &object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

qint64 integerOr(const QJsonObject &object, QLatin1StringView key, qint64 fallback)
{
    return jsonWholeNumber(object.value(key)).value_or(fallback);
}

QList<HistoryTurn> historyTurns(const QJsonValue &value)
{
    QList<HistoryTurn> turns;
    if (!value.isArray())
        return turns;
    const QJsonArray array = value.toArray();
    for (const QJsonValue &element : array) {
        // One element that is not an object spoils the whole list.
        if (!element.isObject())
            return {};
    }
    for (const QJsonValue &element : array) {
        const QJsonObject object = element.toObject();
        const QJsonValue role = object.value(QLatin1StringView("role"));
        const QJsonValue content = object.value(QLatin1StringView("content"));
        if (role.isString() && content.isString())
            turns.append({{QStringLiteral("role"), role.toString()}, {QStringLiteral("content"), content.toString()}});
    }
    return turns;
}

QString describe(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

// The first failure after a working connection is a warning; the retries of an unreachable relay
// that follow (every 30 s at most) are debug lines.
void logConnectionFailure(int attempt, const QString &reason)
{
    if (attempt == 0)
        qCWarning(quorvinexRelay).noquote() << "The relay connection failed:" << reason;
    else
        qCDebug(quorvinexRelay).nospace().noquote() << "The relay connection failed again (attempt " << attempt << "): " << reason;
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

// A refused frame is logged by its size only: frames carry the user's prompts and pictures.
void logRefusedFrame(qsizetype size, const QString &reason)
{
    qCWarning(quorvinexRelay).nospace().noquote() << "Refused a relay frame of " << size << " characters: " << reason;
}

} // namespace

NetworkRelayClient::NetworkRelayClient(InferenceEngine &engine, OCREngine &visionEngine, QObject *parent)
    : QObject(parent)
    , m_engine(engine)
    , m_visionEngine(visionEngine)
{
    m_reconnectTimer.setSingleShot(true);
    QObject::connect(&m_reconnectTimer, &QTimer::timeout, this, &NetworkRelayClient::connect);
    m_openingTimer.setSingleShot(true);
    QObject::connect(&m_openingTimer, &QTimer::timeout, this, [this] {
        // Logged before openingFailed() counts the attempt.
        logConnectionFailure(m_reconnectAttempt,
                             QStringLiteral("no answer to the opening within %1 ms").arg(qint64(m_timing.openingTimeout.count())));
        if (m_socket)
            openingFailed(m_socket);
    });
    QObject::connect(&m_heartbeatTimer, &QTimer::timeout, this, &NetworkRelayClient::sendHeartbeat);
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
    return m_lastQueryError ? QVariant::fromValue(*m_lastQueryError) : QVariant();
}

QUrl NetworkRelayClient::relayURL()
{
    QString base = DesktopAPI::serviceBaseURL().toString();
    base.remove(QStringLiteral("https://"));
    return QUrl(QStringLiteral("wss://") + base + QStringLiteral("/network/") + InstallationSettings::current().relayPathSegment);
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

void NetworkRelayClient::setActiveModel(ActiveModel model)
{
    m_activeModel = model;
    Q_EMIT activeModelChanged();
}

void NetworkRelayClient::connect()
{
    if (!m_wantsConnection || !m_currentAccessToken)
        return;
    // A connection the caller starts supersedes one the back-off had scheduled.
    m_reconnectTimer.stop();
    if (m_socket)
        retire(m_socket);
    setState(RelayConnectionState::Connecting);

    QNetworkRequest request(relayURL());
    request.setTransferTimeout(DesktopAPI::requestTimeoutMs);
    request.setRawHeader("Authorization", "Bearer " + m_currentAccessToken->toUtf8());

    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    socket->setMaxAllowedIncomingMessageSize(maxIncomingMessageSize);
    socket->setMaxAllowedIncomingFrameSize(maxIncomingMessageSize);
    m_socket = socket;
    // Reports are tied to their own connection: those of a replaced one are ignored.
    QObject::connect(socket, &QWebSocket::connected, this, [this, socket] {
        if (socket != m_socket)
            return;
        m_openingTimer.stop();
        const QJsonObject hello{{QStringLiteral("device_uuid"), DeviceIdentity::deviceUUID()}};
        socket->sendTextMessage(QString::fromUtf8(QJsonDocument(hello).toJson(QJsonDocument::Compact)));
    });
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString &text) {
        if (socket == m_socket && !socket->property(endedProperty).toBool())
            handleMessage(text);
    });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, [socket](const QByteArray &data) {
        if (!socket->property(endedProperty).toBool())
            qCWarning(quorvinexRelay) << "Refused a binary relay frame of" << data.size() << "bytes: the relay speaks text";
    });
    // Each report is logged before it ends the connection; a retired socket's reports are not ours.
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        if (!socket->property(endedProperty).toBool())
            qCDebug(quorvinexRelay) << "The relay connection closed: code" << socket->closeCode() << socket->closeReason();
        connectionEnded(socket);
    });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, socket] {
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
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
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
    setState(socket->closeCode() == 4403 ? RelayConnectionState::RejectedNotApproved : RelayConnectionState::Disconnected);
    scheduleReconnect();
}

void NetworkRelayClient::openingFailed(QWebSocket *socket)
{
    connectionEnded(socket);
    socket->abort();
}

void NetworkRelayClient::disconnect()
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
    const QJsonValue requestID = frame.value(QLatin1StringView("request_id"));
    const QJsonValue endpoint = frame.value(QLatin1StringView("endpoint"));
    const QJsonValue payload = frame.value(QLatin1StringView("payload"));
    if (!requestID.isString() || !endpoint.isString() || !payload.isObject()) {
        logRefusedFrame(text.size(), QStringLiteral("a query needs a text request_id, a text endpoint and an object payload"));
        return;
    }
    route(requestID.toString(), endpoint.toString(), payload.toObject());
}

void NetworkRelayClient::route(const QString &requestID, const QString &endpoint, const QJsonObject &payload)
{
    m_lastIncomingAt = QDateTime::currentDateTime();
    Q_EMIT lastIncomingAtChanged();
    if (endpoint == QLatin1StringView("chat"))
        handleChat(requestID, payload);
    else if (endpoint == QLatin1StringView("ocr"))
        handleOCR(requestID, payload);
    else
        sendError(requestID, QStringLiteral("This device doesn't support ") + endpoint + QStringLiteral(" requests yet."));
}

void NetworkRelayClient::handleChat(const QString &requestID, const QJsonObject &payload)
{
    const QString system = stringOrEmpty(payload, QLatin1StringView("system"));
    const QString user = stringOrEmpty(payload, QLatin1StringView("user"));
    QList<HistoryTurn> history = historyTurns(payload.value(QLatin1StringView("history")));
    setActiveModel(ActiveModel::Base);
    runChat(requestID, system, user, std::move(history));
}

void NetworkRelayClient::handleOCR(const QString &requestID, const QJsonObject &payload)
{
    const QJsonValue imageText = payload.value(QLatin1StringView("image_base64"));
    const std::optional<QByteArray> image = imageText.isString() ? decodeBase64Strict(imageText.toString().toUtf8()) : std::nullopt;
    if (!image) {
        sendError(requestID, QStringLiteral("Malformed OCR request — missing or invalid image data."));
        return;
    }
    const QString instruction = stringOrEmpty(payload, QLatin1StringView("instruction"));
    const qint64 maxTokens = integerOr(payload, QLatin1StringView("max_tokens"), defaultMaxTokens);
    const qint64 maxPixels = integerOr(payload, QLatin1StringView("max_pixels"), defaultMaxPixels);
    setActiveModel(ActiveModel::Eye);
    runOCR(requestID, *image, instruction, maxTokens, maxPixels);
}

QCoro::Task<> NetworkRelayClient::runChat(QString requestID, QString system, QString user, QList<HistoryTurn> history)
{
    QPointer<NetworkRelayClient> self(this);
    std::optional<ChatAnswer> answer;
    QString failure;
    try {
        answer = co_await m_engine.chat(system, user, history);
    } catch (const std::exception &error) {
        failure = describe(error);
    } catch (...) {
        failure = QStringLiteral("The request could not be answered.");
    }
    if (!self)
        co_return;
    if (answer) {
        QJsonObject payload{{QStringLiteral("answer"), answer->answer}};
        if (answer->reasoning)
            payload.insert(QStringLiteral("reasoning"), *answer->reasoning);
        sendResponse(requestID, payload);
    } else {
        recordFailure(failure);
        sendError(requestID, failure);
    }
    finishQuery(answer.has_value());
}

QCoro::Task<> NetworkRelayClient::runOCR(QString requestID, QByteArray image, QString instruction, qint64 maxTokens, qint64 maxPixels)
{
    QPointer<NetworkRelayClient> self(this);
    std::optional<QString> text;
    QString failure;
    try {
        text = co_await m_visionEngine.ocr(image, instruction, maxTokens, maxPixels);
    } catch (const std::exception &error) {
        failure = describe(error);
    } catch (...) {
        failure = QStringLiteral("The request could not be answered.");
    }
    if (!self)
        co_return;
    if (text) {
        sendResponse(requestID, QJsonObject{{QStringLiteral("text"), *text}});
    } else {
        recordFailure(failure);
        sendError(requestID, failure);
    }
    finishQuery(text.has_value());
}

void NetworkRelayClient::recordFailure(const QString &message)
{
    m_lastQueryError = RelayQueryError{message, QDateTime::currentDateTime()};
    Q_EMIT lastQueryErrorChanged();
}

void NetworkRelayClient::finishQuery(bool answered)
{
    if (answered) {
        ++m_totalRequestsHandled;
        Q_EMIT totalRequestsHandledChanged();
    }
    setActiveModel(ActiveModel::None);
}

void NetworkRelayClient::sendResponse(const QString &requestID, const QJsonObject &payload)
{
    sendFrame(QJsonObject{{QStringLiteral("type"), QStringLiteral("response")},
                          {QStringLiteral("request_id"), requestID},
                          {QStringLiteral("payload"), payload}});
}

void NetworkRelayClient::sendError(const QString &requestID, const QString &message)
{
    sendFrame(QJsonObject{{QStringLiteral("type"), QStringLiteral("error")},
                          {QStringLiteral("request_id"), requestID},
                          {QStringLiteral("message"), message}});
}
