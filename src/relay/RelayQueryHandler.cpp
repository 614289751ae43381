/*
 * Turns a checked query frame into an engine call and a reply frame. handleQuery checks the
 * frame's shape, route picks the engine by endpoint, and answer waits for the engine's coroutine,
 * sends its result or failure through m_send and updates the counts. Queries are not queued: route
 * can return while an engine still works, so replies may leave in another order than their queries
 * came.
 */
#include "relay/RelayQueryHandler.h"

#include "relay/RefusedFrame.h"
#include "relay/RelayLog.h"
#include "service/JsonWholeNumber.h"
#include "service/StrictBase64.h"

#include <QJsonArray>
#include <QPointer>

namespace
{

constexpr qint64 defaultMaxTokens = 640;
constexpr qint64 defaultMaxPixels = 1'003'520;

// A missing key and a value of another type both read as empty, so neither fails the query.
QString stringOrEmpty(const QJsonObject &object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

qint64 integerOr(const QJsonObject &object, QLatin1StringView key, qint64 fallback)
{
    return jsonWholeNumber(object.value(key)).value_or(fallback);
}

// Anything but an array counts as no history. [{role, content}, 5] gives no turns at all, while
// [{role, content}, {role}] gives one.
QList<HistoryTurn> historyTurns(const QJsonValue &value)
{
    QList<HistoryTurn> turns;
    if (!value.isArray())
        return turns;
    const QJsonArray array = value.toArray();
    for (const QJsonValue element : array) {
        // One element that is not an object spoils the whole list.
        if (!element.isObject())
            return {};
    }
    // Every element is an object here; one without a text role and text content is left out alone,
    // and the rest keep their order.
    for (const QJsonValue element : array) {
        const QJsonObject object = element.toObject();
        const QJsonValue role = object.value(QLatin1StringView("role"));
        const QJsonValue content = object.value(QLatin1StringView("content"));
        if (role.isString() && content.isString())
            turns.append({{QStringLiteral("role"), role.toString()}, {QStringLiteral("content"), content.toString()}});
    }
    return turns;
}

// The payload is read before the engine is called, as the coroutine runs up to its first wait at once.
QCoro::Task<QJsonObject> chatReply(InferenceEngine &engine, QJsonObject payload)
{
    const ChatAnswer answer = co_await engine.chat(stringOrEmpty(payload, QLatin1StringView("system")),
                                                   stringOrEmpty(payload, QLatin1StringView("user")),
                                                   historyTurns(payload.value(QLatin1StringView("history"))));
    QJsonObject reply{{QStringLiteral("answer"), answer.answer}};
    if (answer.reasoning)
        reply.insert(QStringLiteral("reasoning"), *answer.reasoning);
    co_return reply;
}

// Image and payload are taken by value so that the coroutine's own copies last through the wait,
// after route has returned.
QCoro::Task<QJsonObject> ocrReply(OCREngine &engine, QByteArray image, QJsonObject payload)
{
    const QString text = co_await engine.ocr(image,
                                             stringOrEmpty(payload, QLatin1StringView("instruction")),
                                             integerOr(payload, QLatin1StringView("max_tokens"), defaultMaxTokens),
                                             integerOr(payload, QLatin1StringView("max_pixels"), defaultMaxPixels));
    co_return QJsonObject{{QStringLiteral("text"), text}};
}

} // namespace

// Running reply coroutines hold the engine references too, so the engines must outlive them as
// well as the handler.
RelayQueryHandler::RelayQueryHandler(InferenceEngine &engine, OCREngine &visionEngine, FrameSender send, QObject *parent)
    : QObject(parent)
    , m_engine(engine)
    , m_visionEngine(visionEngine)
    , m_send(std::move(send))
{
}

void RelayQueryHandler::handleQuery(const QJsonObject &frame, qsizetype frameSize)
{
    const QJsonValue requestID = frame.value(QLatin1StringView("request_id"));
    const QJsonValue endpoint = frame.value(QLatin1StringView("endpoint"));
    const QJsonValue payload = frame.value(QLatin1StringView("payload"));
    if (!requestID.isString() || !endpoint.isString() || !payload.isObject()) {
        // Only logged: no error frame goes back, and lastIncomingAt stays as it was.
        logRefusedFrame(frameSize, QStringLiteral("a query needs a text request_id, a text endpoint and an object payload"));
        return;
    }
    route(requestID.toString(), endpoint.toString(), payload.toObject());
}

void RelayQueryHandler::route(const QString &requestID, const QString &endpoint, const QJsonObject &payload)
{
    // Stamped before the endpoint is looked at, so an unsupported or malformed request moves it
    // too.
    m_lastIncomingAt = QDateTime::currentDateTime();
    Q_EMIT lastIncomingAtChanged();
    if (endpoint == QLatin1StringView("chat")) {
        // Set before the call: the coroutines start at once and may finish before answer returns,
        // and the None from finishQuery must come last.
        setActiveModel(ActiveModel::Base);
        answer(requestID, chatReply(m_engine, payload));
    } else if (endpoint == QLatin1StringView("ocr")) {
        const QJsonValue imageText = payload.value(QLatin1StringView("image_base64"));
        const std::optional<QByteArray> image = imageText.isString() ? decodeBase64Strict(imageText.toString().toUtf8()) : std::nullopt;
        // No engine has started yet, so this exit leaves activeModel, the total and lastQueryError
        // alone.
        if (!image) {
            sendError(requestID, QStringLiteral("Malformed OCR request — missing or invalid image data."));
            return;
        }
        setActiveModel(ActiveModel::Eye);
        answer(requestID, ocrReply(m_visionEngine, *image, payload));
    } else {
        sendError(requestID, QStringLiteral("This device doesn't support ") + endpoint + QStringLiteral(" requests yet."));
    }
}

// route drops the returned task, so the engine's exceptions have to end here. The arguments are by
// value because the coroutine can outlive the call.
QCoro::Task<> RelayQueryHandler::answer(QString requestID, QCoro::Task<QJsonObject> reply)
{
    QPointer<RelayQueryHandler> self(this);
    std::optional<QJsonObject> payload;
    QString failure;
    try {
        payload = co_await std::move(reply);
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    } catch (...) {
        failure = QStringLiteral("The request could not be answered.");
    }
    // The handler may be destroyed during the wait. Members are used from here on, so this check
    // has to come first.
    if (!self)
        co_return;
    if (payload) {
        sendResponse(requestID, *payload);
    } else {
        recordFailure(failure);
        sendError(requestID, failure);
    }
    finishQuery(payload.has_value());
}

void RelayQueryHandler::setActiveModel(ActiveModel model)
{
    m_activeModel = model;
    Q_EMIT activeModelChanged();
}

// Keeps the latest failure only; a later success does not clear it.
void RelayQueryHandler::recordFailure(const QString &message)
{
    m_lastQueryError = RelayQueryError{message, QDateTime::currentDateTime()};
    Q_EMIT lastQueryErrorChanged();
}

// Failures leave the total alone: three queries of which one fails add 2.
void RelayQueryHandler::finishQuery(bool answered)
{
    if (answered) {
        ++m_totalRequestsHandled;
        Q_EMIT totalRequestsHandledChanged();
    }
    setActiveModel(ActiveModel::None);
}

void RelayQueryHandler::sendResponse(const QString &requestID, const QJsonObject &payload)
{
    m_send(QJsonObject{{QStringLiteral("type"), QStringLiteral("response")},
                       {QStringLiteral("request_id"), requestID},
                       {QStringLiteral("payload"), payload}});
}

void RelayQueryHandler::sendError(const QString &requestID, const QString &message)
{
    m_send(QJsonObject{{QStringLiteral("type"), QStringLiteral("error")},
                       {QStringLiteral("request_id"), requestID},
                       {QStringLiteral("message"), message}});
}
