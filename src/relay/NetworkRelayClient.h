#pragma once

#include "engines/interfaces/InferenceEngine.h"
#include "engines/interfaces/OCREngine.h"
#include "relay/RelayQueryHandler.h"
#include "relay/RelayTypes.h"
#include "service/DesktopAPI.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <optional>

class QWebSocket;

// Holds the WebSocket connection to the service's relay: introduces this device, keeps the
// connection alive and reconnects with back-off while it is wanted. The phone's queries go to a
// RelayQueryHandler, whose counts are shown here beside the connection's state. Lives on the main
// thread.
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

    // Opens a connection with this token, replacing any current one, and keeps one open from now
    // on with a fresh back-off.
    void start(const QString &accessToken);
    // Closes the connection (1001), stops reconnecting and forgets the token.
    void stop();
    // A refreshed token: an open connection stays open, the next one uses it.
    void setAccessToken(const QString &accessToken)
    {
        m_currentAccessToken = accessToken;
    }

    [[nodiscard]] RelayConnectionState state() const
    {
        return m_state;
    }
    [[nodiscard]] qint64 totalRequestsHandled() const
    {
        return m_queries.totalRequestsHandled();
    }
    [[nodiscard]] ActiveModel activeModel() const
    {
        return m_queries.activeModel();
    }
    [[nodiscard]] QDateTime lastIncomingAt() const
    {
        return m_queries.lastIncomingAt();
    }
    [[nodiscard]] std::optional<RelayQueryError> lastQueryError() const
    {
        return m_queries.lastQueryError();
    }
    [[nodiscard]] QVariant lastQueryErrorVariant() const;

    [[nodiscard]] std::optional<QString> currentAccessToken() const
    {
        return m_currentAccessToken;
    }
    // Between start() and stop().
    [[nodiscard]] bool wantsConnection() const
    {
        return m_wantsConnection;
    }
    // Failed attempts since the relay last sent a frame; the next back-off grows with it.
    [[nodiscard]] int reconnectAttempt() const
    {
        return m_reconnectAttempt;
    }

    // "wss://" + the service base URL without "https://" + "/network/" + the installation's segment,
    // percent-encoded; empty when that segment is not one (InstallationSettings).
    [[nodiscard]] static QUrl relayURL();
    // min(1.6^attempt, 30) seconds.
    [[nodiscard]] static std::chrono::milliseconds reconnectDelay(int attempt);

Q_SIGNALS:
    void stateChanged();
    void totalRequestsHandledChanged();
    void activeModelChanged();
    void lastIncomingAtChanged();
    void lastQueryErrorChanged();

private:
    // Opens a connection when one is wanted; replaces any current one.
    void open();
    void startHeartbeat();
    void sendHeartbeat();
    void scheduleReconnect();

    void handleMessage(const QString &text);
    void setState(RelayConnectionState state);
    void retire(QWebSocket *socket);
    void connectionEnded(QWebSocket *socket);
    // The opening of the current connection failed (refused, or not answered in time).
    void openingFailed(QWebSocket *socket);
    void sendFrame(const QJsonObject &frame);

    RelayConnectionState m_state = RelayConnectionState::Disconnected;
    QPointer<QWebSocket> m_socket;
    int m_reconnectAttempt = 0;
    QTimer m_heartbeatTimer;
    QTimer m_reconnectTimer;
    // QWebSocket ignores the request's transfer time-out, so the opening is timed here.
    QTimer m_openingTimer;
    bool m_wantsConnection = false;
    std::optional<QString> m_currentAccessToken;
    Timing m_timing;
    RelayQueryHandler m_queries;
};
