#pragma once

#include "DesktopAPI.h"
#include "InferenceEngine.h"
#include "OCREngine.h"
#include "RelayTypes.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <optional>

class QWebSocket;

// Holds the WebSocket connection to the service's relay: introduces this device, keeps the
// connection alive, answers the phone's chat and OCR queries through the engines, and reconnects
// with back-off. Lives on the main thread.
class NetworkRelayClient : public QObject
{
    Q_OBJECT
    /// Connection state of the relay.
    Q_PROPERTY(RelayTypes::RelayConnectionState state READ state NOTIFY stateChanged)
    /// Queries answered since launch.
    Q_PROPERTY(qint64 totalRequestsHandled READ totalRequestsHandled NOTIFY totalRequestsHandledChanged)
    /// The engine working on a query, if any.
    Q_PROPERTY(RelayTypes::ActiveModel activeModel READ activeModel NOTIFY activeModelChanged)
    /// When the last query was routed; invalid before the first.
    Q_PROPERTY(QDateTime lastIncomingAt READ lastIncomingAt NOTIFY lastIncomingAtChanged)
    /// The last failed query (a RelayQueryError), or null.
    Q_PROPERTY(QVariant lastQueryError READ lastQueryErrorVariant NOTIFY lastQueryErrorChanged)

public:
    // Intervals are injectable so tests need not wait real seconds; the product keeps these.
    struct Timing {
        std::chrono::milliseconds heartbeatInterval{25'000};
        double backoffScale = 1.0;
        // How long the opening handshake may take before the attempt counts as failed.
        std::chrono::milliseconds openingTimeout{DesktopAPI::requestTimeoutMs};
    };

    // Incoming messages up to this size are read: a Base64 image of about 48 MB still fits.
    static constexpr quint64 maxIncomingMessageSize = 64ULL * 1024 * 1024;

    NetworkRelayClient(InferenceEngine &engine, OCREngine &visionEngine, QObject *parent = nullptr);
    ~NetworkRelayClient() override;

    void setTiming(const Timing &timing)
    {
        m_timing = timing;
    }

    [[nodiscard]] RelayConnectionState state() const
    {
        return m_state;
    }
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
    [[nodiscard]] QVariant lastQueryErrorVariant() const;

    // Set by the root state before it calls connect(); a new token is used from the next connection on.
    void setCurrentAccessToken(const std::optional<QString> &token)
    {
        m_currentAccessToken = token;
    }
    [[nodiscard]] std::optional<QString> currentAccessToken() const
    {
        return m_currentAccessToken;
    }
    void setWantsConnection(bool wants)
    {
        m_wantsConnection = wants;
    }
    [[nodiscard]] bool wantsConnection() const
    {
        return m_wantsConnection;
    }
    void setReconnectAttempt(int attempt)
    {
        m_reconnectAttempt = attempt;
    }
    [[nodiscard]] int reconnectAttempt() const
    {
        return m_reconnectAttempt;
    }

    // "wss://" + the service base URL without "https://" + "/network/" + the installation's segment.
    [[nodiscard]] static QUrl relayURL();
    // min(1.6^attempt, 30) seconds.
    [[nodiscard]] static std::chrono::milliseconds reconnectDelay(int attempt);

    // Opens a connection when one is wanted and a token is known; replaces any current one.
    void connect();
    // Closes the connection (1001) and stops reconnecting.
    void disconnect();

Q_SIGNALS:
    void stateChanged();
    void totalRequestsHandledChanged();
    void activeModelChanged();
    void lastIncomingAtChanged();
    void lastQueryErrorChanged();

private:
    void startHeartbeat();
    void sendHeartbeat();
    void scheduleReconnect();

    void handleMessage(const QString &text);
    void route(const QString &requestID, const QString &endpoint, const QJsonObject &payload);
    void handleChat(const QString &requestID, const QJsonObject &payload);
    void handleOCR(const QString &requestID, const QJsonObject &payload);
    void sendResponse(const QString &requestID, const QJsonObject &payload);
    void sendError(const QString &requestID, const QString &message);

    void setState(RelayConnectionState state);
    void setActiveModel(ActiveModel model);
    void retire(QWebSocket *socket);
    void connectionEnded(QWebSocket *socket);
    // The opening of the current connection failed (refused, or not answered in time).
    void openingFailed(QWebSocket *socket);
    void sendFrame(const QJsonObject &frame);
    void recordFailure(const QString &message);
    void finishQuery(bool answered);
    QCoro::Task<> runChat(QString requestID, QString system, QString user, QList<HistoryTurn> history);
    QCoro::Task<> runOCR(QString requestID, QByteArray image, QString instruction, qint64 maxTokens, qint64 maxPixels);

    RelayConnectionState m_state = RelayConnectionState::Disconnected;
    qint64 m_totalRequestsHandled = 0;
    ActiveModel m_activeModel = ActiveModel::None;
    QDateTime m_lastIncomingAt;
    std::optional<RelayQueryError> m_lastQueryError;
    QPointer<QWebSocket> m_socket;
    int m_reconnectAttempt = 0;
    QTimer m_heartbeatTimer;
    QTimer m_reconnectTimer;
    // QWebSocket ignores the request's transfer time-out, so the opening is timed here.
    QTimer m_openingTimer;
    bool m_wantsConnection = false;
    InferenceEngine &m_engine;
    OCREngine &m_visionEngine;
    std::optional<QString> m_currentAccessToken;
    Timing m_timing;
};
