#pragma once

#include <QByteArray>
#include <QTcpServer>
#include <QUrl>

// A plain-HTTP endpoint on 127.0.0.1 that records every byte that reaches it and answers each
// connection with an empty JSON object, so a client that should never have come here finishes quickly.
class TestPlainListener : public QTcpServer
{
    Q_OBJECT

public:
    explicit TestPlainListener(QObject *parent = nullptr);

    bool start();
    // "http://127.0.0.1:<port>".
    [[nodiscard]] QUrl origin() const;
    [[nodiscard]] const QByteArray &received() const
    {
        return m_received;
    }
    [[nodiscard]] int connections() const
    {
        return m_connections;
    }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QByteArray m_received;
    int m_connections = 0;
};
