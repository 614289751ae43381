#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QUrl>

#include <functional>
#include <map>

class QSslSocket;

// The service's external side on 127.0.0.1 over TLS with the test CA: an HTTP/1.1 server whose
// replies each test scripts per route, recording every request it receives.
class TestService : public QTcpServer
{
    Q_OBJECT

public:
    struct Request {
        QByteArray method;
        QString path;
        QByteArray query;
        QHash<QByteArray, QByteArray> headers; // names in lower case
        QList<QByteArray> headerNames; // as sent, in order
        QByteArray body;

        [[nodiscard]] QByteArray header(const QByteArray &name) const
        {
            return headers.value(name.toLower());
        }
        [[nodiscard]] QJsonObject json() const;
    };

    struct Reply {
        int status = 200;
        QByteArray body;
        QList<std::pair<QByteArray, QByteArray>> headers;
        int delayMs = 0;
        // Close the connection without answering.
        bool drop = false;
        // Send the head and this many body bytes, then close (dropAfter) or go silent (stallAfter).
        qint64 dropAfter = -1;
        qint64 stallAfter = -1;
        // Close the connection gracefully once the body is out (with a larger Content-Length among
        // the headers, a body that ends short).
        bool closeAfterBody = false;
        // Send the body in chunks (Transfer-Encoding: chunked); with closeAfterBody the closing
        // empty chunk is left out, so the body ends early.
        bool chunked = false;

        [[nodiscard]] static Reply json(int status, const QByteArray &body);
        [[nodiscard]] static Reply json(int status, const QJsonObject &body);
    };

    using Handler = std::function<Reply(const Request &)>;
    // Takes over a connection that asked for a protocol upgrade (the relay's WebSocket).
    using UpgradeHandler = std::function<void(QSslSocket *socket, const Request &request)>;

    explicit TestService(QObject *parent = nullptr);
    ~TestService() override;

    // Listens on 127.0.0.1 (port 0 picks a free one).
    bool start(quint16 port = 0);
    [[nodiscard]] QUrl origin() const;
    // The origin clients are given (in baseURL() and the manifests): this service's own, or that of
    // a proxy in front of it.
    [[nodiscard]] QUrl publicOrigin() const
    {
        return m_publicOrigin.isEmpty() ? origin() : m_publicOrigin;
    }
    void setPublicOrigin(const QUrl &origin)
    {
        m_publicOrigin = origin;
    }
    // The service base URL the client is configured with: publicOrigin() + "/quorvinex-app".
    [[nodiscard]] QUrl baseURL() const;

    // Every request to an exact path goes to its handler; queued replies for a path come first,
    // one per request. Unknown paths get 404 with an empty body.
    void route(const QByteArray &method, const QString &path, Handler handler);
    void enqueue(const QByteArray &method, const QString &path, const Reply &reply);
    // Removes every route and queued reply.
    void clearReplies();
    void setUpgradeHandler(UpgradeHandler handler)
    {
        m_upgradeHandler = std::move(handler);
    }

    [[nodiscard]] const QList<Request> &requests() const
    {
        return m_requests;
    }
    [[nodiscard]] QList<Request> requestsTo(const QString &path) const;
    void clearRequests()
    {
        m_requests.clear();
    }

    // Makes this process's installation settings point at this service and trust its CA.
    void installAsService(const QString &relayPathSegment = QStringLiteral("relay")) const;

Q_SIGNALS:
    void requestReceived(const TestService::Request &request);
    // A whole reply was written (not for drops and stalls).
    void replySent();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Connection;
    void readRequests(Connection *connection);
    void respond(Connection *connection, const Request &request);
    void send(Connection *connection, const Reply &reply);

    std::map<std::pair<QByteArray, QString>, Handler> m_routes;
    std::map<std::pair<QByteArray, QString>, QList<Reply>> m_queued;
    UpgradeHandler m_upgradeHandler;
    QList<Request> m_requests;
    QUrl m_publicOrigin;
};
