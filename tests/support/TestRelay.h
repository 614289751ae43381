#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QWebSocketServer>

class QSslSocket;
class QWebSocket;
class TestService;

// The relay's WebSocket endpoint on the local test service. It checks the bearer token on the
// opening request, reads the hello, can refuse unapproved devices with close code 4403, drop
// connections, and plays the phone: it sends frames to the device and collects what comes back.
// Phones may also connect at "/network/phone": their {"type":"query",...} frames go to the current
// device, and the device's response and error frames come back to the phone that asked.
class TestRelay : public QObject
{
    Q_OBJECT

public:
    struct Connection {
        QPointer<QWebSocket> socket;
        QByteArray bearerToken;
        QString deviceUUID; // from the hello frame
        QList<QJsonObject> frames; // every frame after the hello, heart-beats included
        QList<QString> rawFrames;
    };

    TestRelay(TestService &service, const QString &pathSegment = QStringLiteral("relay"), QObject *parent = nullptr);
    ~TestRelay() override;

    // Tokens the relay accepts; an opening request with another one is answered 401.
    void setAcceptedTokens(const QStringList &tokens)
    {
        m_acceptedTokens = tokens;
    }
    // While false, each device is closed with 4403 right after its hello.
    void setApproved(bool approved)
    {
        m_approved = approved;
    }
    // Sends {"type":"welcome"} after each hello; the device counts as connected from its first
    // frame, so a relay that sends nothing leaves it connecting.
    void setGreets(bool greets)
    {
        m_greets = greets;
    }

    [[nodiscard]] const QList<Connection> &connections() const
    {
        return m_connections;
    }
    [[nodiscard]] Connection *current();
    [[nodiscard]] int openConnections() const;

    void sendText(const QString &text);
    void sendBinary(const QByteArray &data);
    void send(const QJsonObject &frame);
    void close(int code);
    void drop();

    // Frames of the current connection whose "type" is the given text.
    [[nodiscard]] QList<QJsonObject> framesOfType(const QString &type) const;

Q_SIGNALS:
    void helloReceived();
    // A phone frame whose "type" is not "query" (the local service tool reads "approve").
    void phoneCommand(const QJsonObject &frame);
    void frameReceived(const QJsonObject &frame);

private:
    void accept(QWebSocket *socket, const QByteArray &token);
    void acceptPhone(QWebSocket *socket);
    void forwardToPhone(const QJsonObject &frame, const QString &text);

    QWebSocketServer m_server;
    QString m_path;
    QString m_phonePath;
    QList<QPointer<QWebSocket>> m_phones;
    // The TLS sockets handed to the WebSocket server: owned by no object, each deletes itself
    // once its disconnection has been read, which the end of a test may not leave time for.
    QList<QPointer<QSslSocket>> m_handedOver;
    QHash<QString, QPointer<QWebSocket>> m_pendingQueries; // request id -> phone
    QStringList m_acceptedTokens;
    bool m_approved = true;
    bool m_greets = true;
    QList<Connection> m_connections;
};
