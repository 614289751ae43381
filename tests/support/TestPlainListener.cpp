/*
 * Listens on a loopback port, gathers the bytes of all connections in one buffer and answers each
 * request head with "{}". The sockets are children of the listener.
 */
#include "TestPlainListener.h"

#include <QTcpSocket>

#include <memory>

TestPlainListener::TestPlainListener(QObject *parent)
    : QTcpServer(parent)
{
}

bool TestPlainListener::start()
{
    // Port 0 lets the system choose, so origin() has a usable port only after this succeeds.
    return listen(QHostAddress::LocalHost, 0);
}

QUrl TestPlainListener::origin() const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(serverPort());
    return url;
}

void TestPlainListener::incomingConnection(qintptr descriptor)
{
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    ++m_connections;
    // What this connection sent; emptied once answered.
    auto pending = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, pending] {
        const QByteArray bytes = socket->readAll();
        m_received += bytes;
        *pending += bytes;
        // A head may come in several pieces; the answer waits for the blank line that ends it.
        if (!pending->contains("\r\n\r\n"))
            return;
        pending->clear();
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    });
    // The socket is not closed here: "Connection: close" leaves that to the client, and the socket
    // is freed once it hangs up.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}
