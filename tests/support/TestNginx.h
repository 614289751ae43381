#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

// Debian's nginx as a process of the test's own, never the system service: configuration, prefix,
// logs and served files live in a temporary folder, and it listens on 127.0.0.1 over TLS (HTTP/2
// offered) with the test CA's server certificate. Every request it answers is logged as one JSON line.
class TestNginx
{
public:
    // `locations` are the directives of the server block; "@files@" in them stands for filesDirectory().
    explicit TestNginx(const QString &locations);
    ~TestNginx();
    TestNginx(const TestNginx &) = delete;
    TestNginx &operator=(const TestNginx &) = delete;

    // Starts nginx and waits until it answers; false with errorString() when it does not.
    bool start();
    // A fast shutdown: every open connection is cut.
    void stop();
    [[nodiscard]] QString errorString() const
    {
        return m_error;
    }

    // https://127.0.0.1:<port>, the same port across restarts.
    [[nodiscard]] QUrl origin() const;
    // Where static locations serve from.
    [[nodiscard]] QString filesDirectory() const;
    // Writes a served file under filesDirectory(), with its modification time `age` seconds in the
    // past (nginx's ETag and Last-Modified change with it).
    bool writeFile(const QString &name, const QByteArray &bytes, int age = 0) const;

    // Every request answered so far, oldest first, with the keys "uri", "status", "protocol",
    // "range", "ifRange", "acceptEncoding", "contentEncoding", "etag" and "lastModified".
    [[nodiscard]] QList<QJsonObject> requests() const;
    // Those whose uri starts with `prefix`.
    [[nodiscard]] QList<QJsonObject> requestsUnder(const QString &prefix) const;

    // Directives for a location that forwards to `upstream` over TLS, checked against the test CA,
    // WebSocket upgrades included.
    [[nodiscard]] static QString proxyTo(const QUrl &upstream);

private:
    [[nodiscard]] QString path(const QString &name) const;
    bool writeConfiguration(const QString &locations);

    QTemporaryDir m_prefix;
    QProcess m_process;
    quint16 m_port = 0;
    QString m_error;
};
