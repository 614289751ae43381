#pragma once

#include "engines/interfaces/InferenceEngine.h"
#include "engines/interfaces/OCREngine.h"
#include "relay/RelayTypes.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>

#include <functional>
#include <optional>

// Answers the phone's queries: turns a query frame into a call of the chat or vision engine and
// its result into a response or error frame, and keeps count of what it handled. Knows nothing
// of the connection the frames travel on.
class RelayQueryHandler : public QObject
{
    Q_OBJECT

public:
    // Hands a reply frame to the connection, whatever state it is in by then.
    using FrameSender = std::function<void(const QJsonObject &)>;

    RelayQueryHandler(InferenceEngine &engine, OCREngine &visionEngine, FrameSender send, QObject *parent = nullptr);

    [[nodiscard]] qint64 totalRequestsHandled() const
    {
        return m_totalRequestsHandled;
    }
    [[nodiscard]] ActiveModel activeModel() const
    {
        return m_activeModel;
    }
    [[nodiscard]] QDateTime lastIncomingAt() const
    {
        return m_lastIncomingAt;
    }
    [[nodiscard]] std::optional<RelayQueryError> lastQueryError() const
    {
        return m_lastQueryError;
    }

    // A frame whose type is "query"; frameSize (in characters) is what a refusal logs of it.
    void handleQuery(const QJsonObject &frame, qsizetype frameSize);

Q_SIGNALS:
    void totalRequestsHandledChanged();
    void activeModelChanged();
    void lastIncomingAtChanged();
    void lastQueryErrorChanged();

private:
    void route(const QString &requestID, const QString &endpoint, const QJsonObject &payload);
    // Chat and OCR end alike: the reply payload or the failure goes back, and the query is counted.
    QCoro::Task<> answer(QString requestID, QCoro::Task<QJsonObject> reply);
    void sendResponse(const QString &requestID, const QJsonObject &payload);
    void sendError(const QString &requestID, const QString &message);
    void setActiveModel(ActiveModel model);
    void recordFailure(const QString &message);
    void finishQuery(bool answered);

    InferenceEngine &m_engine;
    OCREngine &m_visionEngine;
    FrameSender m_send;
    qint64 m_totalRequestsHandled = 0;
    ActiveModel m_activeModel = ActiveModel::None;
    QDateTime m_lastIncomingAt;
    std::optional<RelayQueryError> m_lastQueryError;
};
