/*
 * Runs a private nginx for a test. The constructor picks a port and writes configuration,
 * certificate and key into a temporary folder; start() launches the process and waits until the
 * port accepts a connection. A problem found in the constructor is kept in m_error, and start()
 * then refuses to run. Folder and port stay the same for the object's life, so a start() after
 * stop() serves the same origin and adds to the same access log, which requests() reads back.
 */
#include "TestNginx.h"

#include "TestCertificates.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace
{

quint16 freePort()
{
    // Port 0 makes the system choose a free port. The probe closes on return so that nginx can
    // bind that number; 0 stands for failure and the constructor turns it into an error.
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    // write() may take fewer bytes or return -1, so anything but the full size counts as failure.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// One JSON object a line; escape=json keeps a header's quotes (an ETag's) readable.
const QString logFormat =
    uR"(log_format probe escape=json '{"uri":"$request_uri","status":$status,"protocol":"$server_protocol",'
        '"range":"$http_range","ifRange":"$http_if_range","acceptEncoding":"$http_accept_encoding",'
        '"contentEncoding":"$sent_http_content_encoding","etag":"$sent_http_etag","lastModified":"$sent_http_last_modified"}';)"_s;

} // namespace

TestNginx::TestNginx(const QString &locations)
    : m_port(freePort())
{
    m_process.setProcessChannelMode(QProcess::ForwardedChannels);
    // A test that crashes or times out must not leave nginx running behind it.
    m_process.setChildProcessModifier([] {
        // Runs in the child between fork and exec, and the setting survives the exec, so it holds
        // for nginx itself.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
    });
    // The order matters: the configuration is written into the folder and contains the port, so
    // both must be good first.
    if (!m_prefix.isValid() || m_port == 0 || !writeConfiguration(locations))
        m_error = u"The nginx folder could not be prepared."_s;
}

TestNginx::~TestNginx()
{
    // nginx has to be gone before the members are destroyed, since m_prefix removes the folder it
    // writes to.
    stop();
}

QString TestNginx::path(const QString &name) const
{
    return m_prefix.filePath(name);
}

QString TestNginx::filesDirectory() const
{
    return path(u"files"_s);
}

QUrl TestNginx::origin() const
{
    QUrl url;
    url.setScheme(u"https"_s);
    url.setHost(u"127.0.0.1"_s);
    url.setPort(m_port);
    return url;
}

bool TestNginx::writeConfiguration(const QString &locations)
{
    const TestCertificates &certificates = TestCertificates::shared();
    if (!QDir().mkpath(path(u"temp"_s)) || !QDir().mkpath(filesDirectory())
        || !writeText(path(u"server.pem"_s), certificates.serverCertificate.toPem())
        || !writeText(path(u"server.key"_s), certificates.serverKey.toPem()))
        return false;
    // Workers drop to an unprivileged user when nginx starts as root; they must still read the
    // files and write the proxy's buffers in this private folder.
    const QString user = geteuid() == 0 ? u"user root;\n"_s : QString();
    // The placeholder is filled in first, then the whole text goes in as %4 below.
    QString body = locations;
    body.replace(u"@files@"_s, filesDirectory());
    // arg() with four arguments fills the markers in one pass, so a percent sign inside the
    // locations or the log format is not taken for a marker. The map belongs at http level and
    // gives $connection_upgrade the value "upgrade" when the client sent an Upgrade header and
    // "close" when it did not; proxyTo() relies on it.
    const QString configuration = user + uR"(worker_processes 1;
pid %1/nginx.pid;
events { worker_connections 256; }
http {
    default_type application/octet-stream;
    %2
    access_log %1/access.log probe;
    client_body_temp_path %1/temp/body;
    proxy_temp_path %1/temp/proxy;
    fastcgi_temp_path %1/temp/fastcgi;
    uwsgi_temp_path %1/temp/uwsgi;
    scgi_temp_path %1/temp/scgi;
    map $http_upgrade $connection_upgrade { default upgrade; '' close; }
    server {
        listen 127.0.0.1:%3 ssl http2;
        ssl_certificate %1/server.pem;
        ssl_certificate_key %1/server.key;
%4
    }
}
)"_s.arg(m_prefix.path(), logFormat, QString::number(m_port), body);
    return writeText(path(u"nginx.conf"_s), configuration.toUtf8());
}

bool TestNginx::writeFile(const QString &name, const QByteArray &bytes, int age) const
{
    QFile file(QDir(filesDirectory()).filePath(name));
    // A name may hold folders: "a/b.bin" first makes "a" under filesDirectory().
    if (!QDir().mkpath(QFileInfo(file).path()) || !file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(bytes) != bytes.size())
        return false;
    return file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-age), QFileDevice::FileModificationTime);
}

bool TestNginx::start()
{
    if (!m_error.isEmpty())
        return false;
    // With folders given, findExecutable() looks only in these and not in PATH, where an ordinary
    // user often has no sbin folder.
    const QString program = QStandardPaths::findExecutable(u"nginx"_s, {u"/usr/sbin"_s, u"/usr/local/sbin"_s});
    if (program.isEmpty()) {
        m_error = u"nginx is not installed (scripts/setup installs nginx-light)."_s;
        return false;
    }
    // "daemon off" keeps nginx in the foreground, so m_process is the real master process and can
    // be watched and stopped. "-e" sends even errors raised before the configuration is read to
    // the log that is quoted below on failure.
    m_process.start(program,
                    {u"-p"_s, m_prefix.path(), u"-c"_s, path(u"nginx.conf"_s), u"-e"_s, path(u"error.log"_s), u"-g"_s, u"daemon off;"_s});
    // It listens before its worker starts; connections wait in the backlog until then.
    const bool listening = QTest::qWaitFor(
        [this] {
            // True here only ends the wait early when nginx has exited, for example over a bad
            // directive. The state is therefore checked again after the wait to tell this from a
            // successful connection.
            if (m_process.state() == QProcess::NotRunning)
                return true;
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, m_port);
            return probe.waitForConnected(100);
        },
        10'000);
    if (listening && m_process.state() != QProcess::NotRunning)
        return true;
    QFile log(path(u"error.log"_s));
    (void)log.open(QIODevice::ReadOnly);
    // The log is read before stop(), so messages of the shutdown do not mix with the cause.
    m_error = u"nginx did not start: "_s + QString::fromUtf8(log.readAll()).trimmed();
    stop();
    return false;
}

void TestNginx::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // terminate() sends SIGTERM, nginx's fast shutdown. If ten seconds are not enough the process
    // is killed, and the second wait collects it so that a later start() finds it not running.
    m_process.terminate();
    if (!m_process.waitForFinished(10'000)) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

QList<QJsonObject> TestNginx::requests() const
{
    // The file is read afresh on each call. nginx logs a request when it ends, so a response still
    // being sent is not listed yet.
    QFile log(path(u"access.log"_s));
    QList<QJsonObject> lines;
    if (!log.open(QIODevice::ReadOnly))
        return lines;
    while (!log.atEnd()) {
        const QByteArray line = log.readLine().trimmed();
        // A line that does not parse becomes an empty object and keeps its place in the list.
        if (!line.isEmpty())
            lines.append(QJsonDocument::fromJson(line).object());
    }
    return lines;
}

QList<QJsonObject> TestNginx::requestsUnder(const QString &prefix) const
{
    QList<QJsonObject> matching;
    for (const QJsonObject &request : requests()) {
        if (request.value(u"uri"_s).toString().startsWith(prefix))
            matching.append(request);
    }
    return matching;
}

QString TestNginx::proxyTo(const QUrl &upstream)
{
    // The certificate names 127.0.0.1 only as an address, which nginx does not check; "localhost" it does.
    return uR"(
            proxy_pass %1;
            proxy_http_version 1.1;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection $connection_upgrade;
            proxy_ssl_verify on;
            proxy_ssl_trusted_certificate %2;
            proxy_ssl_name localhost;
            proxy_read_timeout 1h;
)"_s.arg(upstream.toString(QUrl::RemovePath), TestCertificates::shared().caFile);
}
