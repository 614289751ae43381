#include "models/ResumableTransfer.h"

#include "models/DiskWrite.h"
#include "models/ModelsLog.h"
#include "service/ReplyOutcome.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>

#include <cerrno>
#include <mutex>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace
{

// The partial files that transfers of this process (running, or paused into resume data) hold.
std::mutex g_heldMutex;
QSet<QString> g_held;

void hold(const QString &path)
{
    std::lock_guard lock(g_heldMutex);
    g_held.insert(path);
}

void release(const QString &path)
{
    std::lock_guard lock(g_heldMutex);
    g_held.remove(path);
}

bool isHeld(const QString &path)
{
    std::lock_guard lock(g_heldMutex);
    return g_held.contains(path);
}

// Removes a file; one that stays is only logged (the next download's cleaning tries again).
void removeFile(const QString &path)
{
    QFile file(path);
    if (!file.remove() && file.exists())
        qCWarning(quorvinexModels).nospace() << "Could not remove the partial file " << path << ": " << file.errorString();
}

// Removes a partial file that nothing will use any more.
void removePartial(const QString &path)
{
    if (path.isEmpty())
        return;
    removeFile(path);
    release(path);
}

// A process that still runs (one of another user counts too: it cannot be signalled but exists).
bool processIsAlive(qint64 pid)
{
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

constexpr qint64 readChunkBytes = 256 * 1024;
const QLatin1StringView resumeDataFormat("quorvinex.resumable-transfer.1");

struct ResumePoint {
    QUrl url;
    QString path;
    qint64 bytes = 0;
    // The size of the whole file when known, else -1.
    qint64 completeSize = -1;
    QByteArray entityTag;
    QByteArray lastModified;
};

QByteArray encode(const ResumePoint &point)
{
    const QJsonObject object{
        {QStringLiteral("format"), resumeDataFormat},
        {QStringLiteral("url"), point.url.toString(QUrl::FullyEncoded)},
        {QStringLiteral("path"), point.path},
        {QStringLiteral("bytes"), point.bytes},
        {QStringLiteral("completeSize"), point.completeSize},
        {QStringLiteral("etag"), QString::fromLatin1(point.entityTag)},
        {QStringLiteral("lastModified"), QString::fromLatin1(point.lastModified)},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<ResumePoint> decode(const QByteArray &data)
{
    const QJsonObject object = QJsonDocument::fromJson(data).object();
    if (object.value(QStringLiteral("format")).toString() != resumeDataFormat)
        return std::nullopt;
    ResumePoint point;
    point.url = QUrl(object.value(QStringLiteral("url")).toString(), QUrl::StrictMode);
    point.path = object.value(QStringLiteral("path")).toString();
    point.bytes = object.value(QStringLiteral("bytes")).toInteger(-1);
    point.completeSize = object.value(QStringLiteral("completeSize")).toInteger(-1);
    point.entityTag = object.value(QStringLiteral("etag")).toString().toLatin1();
    point.lastModified = object.value(QStringLiteral("lastModified")).toString().toLatin1();
    if (!point.url.isValid() || point.path.isEmpty() || point.bytes < 0)
        return std::nullopt;
    return point;
}

// "bytes first-last/complete" or "bytes first-last/*"; complete is -1 when the server gives "*".
bool parseContentRange(const QByteArray &header, qint64 &first, qint64 &last, qint64 &complete)
{
    const QByteArray value = header.trimmed();
    if (!value.startsWith("bytes "))
        return false;
    const QList<QByteArray> parts = value.mid(6).split('/');
    if (parts.size() != 2)
        return false;
    const QByteArray range = parts.at(0).trimmed();
    const qsizetype dash = range.indexOf('-');
    if (dash <= 0)
        return false;
    bool firstOk = false;
    bool lastOk = false;
    first = range.left(dash).toLongLong(&firstOk);
    last = range.mid(dash + 1).toLongLong(&lastOk);
    complete = -1;
    if (parts.at(1).trimmed() != "*") {
        bool completeOk = false;
        complete = parts.at(1).trimmed().toLongLong(&completeOk);
        if (!completeOk)
            return false;
    }
    return firstOk && lastOk && first <= last;
}

} // namespace

ResumableTransfer::ResumableTransfer(QNetworkAccessManager &network, const QNetworkRequest &request, QObject *parent)
    : QObject(parent)
    , m_network(network)
    , m_request(request)
{
}

ResumableTransfer::ResumableTransfer(QNetworkAccessManager &network,
                                     const QNetworkRequest &request,
                                     const QString &directory,
                                     QObject *parent)
    : ResumableTransfer(network, request, parent)
{
    m_directory = directory;
}

ResumableTransfer *ResumableTransfer::fromResumeData(QNetworkAccessManager &network,
                                                     const QNetworkRequest &request,
                                                     const QByteArray &resumeData,
                                                     QObject *parent)
{
    auto *transfer = new ResumableTransfer(network, request, parent);
    const std::optional<ResumePoint> point = decode(resumeData);
    if (!point) {
        transfer->m_resumeDataError = QStringLiteral("The download cannot be resumed.");
        return transfer;
    }
    transfer->m_request.setUrl(point->url);
    transfer->m_file.setFileName(point->path);
    hold(point->path);
    transfer->m_offset = point->bytes;
    transfer->m_expectedSize = point->completeSize;
    transfer->m_entityTag = point->entityTag;
    transfer->m_lastModified = point->lastModified;
    return transfer;
}

ResumableTransfer::~ResumableTransfer()
{
    stopReply();
    m_file.close();
    if (!m_fileReleased)
        removePartial(m_file.fileName());
}

void ResumableTransfer::removeLeftovers(const QString &directory)
{
    static const QRegularExpression partialName(QStringLiteral("^([0-9]+)-.*\\.part$"));
    const QDir folder(directory);
    const qint64 self = ::getpid();
    for (const QString &name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!name.endsWith(QLatin1String(".part")))
            continue;
        const QString path = folder.filePath(name);
        const QRegularExpressionMatch match = partialName.match(name);
        const qint64 owner = match.hasMatch() ? match.captured(1).toLongLong() : 0;
        const bool live = owner == self ? isHeld(path) : processIsAlive(owner);
        if (!live) {
            qCDebug(quorvinexModels) << "Removing the partial file of an ended download:" << path;
            removeFile(path);
        }
    }
}

void ResumableTransfer::start()
{
    if (m_started)
        return;
    m_started = true;
    if (!m_resumeDataError.isEmpty()) {
        failLater(Error::resumeData, m_resumeDataError);
        return;
    }
    if (m_file.fileName().isEmpty()) {
        if (!QDir().mkpath(m_directory)) {
            failLater(Error::file, QStringLiteral("The folder %1 could not be created.").arg(m_directory));
            return;
        }
        // Named by the process that writes it, so that another copy of the application (or a
        // later run) can tell a live transfer's file from one that a crash left behind.
        m_file.setFileName(QDir(m_directory)
                               .filePath(QString::number(::getpid()) + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces)
                                         + QStringLiteral(".part")));
        hold(m_file.fileName());
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            failLater(Error::file, m_file.errorString());
            return;
        }
    } else {
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            failLater(Error::file, m_file.errorString());
            return;
        }
        // A partial file that is not what the data describes is worth nothing: fetch it all.
        if (m_file.size() != m_offset) {
            if (!m_file.resize(0)) {
                failLater(Error::file, m_file.errorString());
                return;
            }
            m_offset = 0;
            m_expectedSize = -1;
        }
    }
    m_size = m_offset;
    // Paused after the last byte, before the end of the exchange: a range request would only
    // be refused, and the file is already whole.
    if (m_offset > 0 && m_offset == m_expectedSize) {
        QMetaObject::invokeMethod(this, &ResumableTransfer::finishWithoutRequest, Qt::QueuedConnection);
        return;
    }

    QNetworkRequest request = m_request;
    // Offsets count the file as stored. Asked for a compressed body, a compressing server (nginx
    // with gzip on) answers a range request with the whole body again, so every pause would
    // start the file over.
    request.setRawHeader("Accept-Encoding", "identity");
    if (m_offset > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(m_offset) + '-');
        // Weak tags may not be used in If-Range.
        if (!m_entityTag.isEmpty() && !m_entityTag.startsWith("W/"))
            request.setRawHeader("If-Range", m_entityTag);
        else if (!m_lastModified.isEmpty())
            request.setRawHeader("If-Range", m_lastModified);
    }
    m_reply = m_network.get(request);
    connect(m_reply, &QNetworkReply::readyRead, this, &ResumableTransfer::readBody);
    connect(m_reply, &QNetworkReply::finished, this, &ResumableTransfer::handleFinished);
}

QByteArray ResumableTransfer::cancelProducingResumeData()
{
    if (!isRunning())
        return {};
    // Bytes that already arrived are worth keeping.
    if (m_reply)
        readBody();
    if (m_ended)
        return {};
    m_ended = true;
    stopReply();
    const bool flushed = m_file.isOpen() && m_file.flush();
    m_file.close();

    QByteArray resumeData;
    if (flushed && !m_rangesRefused && m_size > 0) {
        resumeData = encode({m_request.url(), m_file.fileName(), m_size, m_expectedSize, m_entityTag, m_lastModified});
        m_fileReleased = true;
    } else {
        removePartial(m_file.fileName());
    }
    Q_EMIT failed(Error::cancelled, QStringLiteral("The transfer was cancelled."));
    return resumeData;
}

void ResumableTransfer::discardResumeData(const QByteArray &resumeData)
{
    if (const std::optional<ResumePoint> point = decode(resumeData))
        removePartial(point->path);
}

void ResumableTransfer::readBody()
{
    if (m_ended || !m_reply)
        return;
    // Before the response head there is nothing to look at (a pause may come that early).
    if (!m_responseAccepted && !m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return;
    if (!m_responseAccepted && !acceptResponse())
        return;
    bool wrote = false;
    while (m_reply->bytesAvailable() > 0) {
        const QByteArray chunk = m_reply->read(readChunkBytes);
        if (chunk.isEmpty())
            break;
        if (const std::optional<QString> problem = DiskWrite::writeAll(m_file, chunk)) {
            fail(Error::file, *problem);
            return;
        }
        m_size += chunk.size();
        wrote = true;
    }
    if (wrote)
        Q_EMIT progress(m_size);
}

bool ResumableTransfer::acceptResponse()
{
    m_responseAccepted = true;
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    m_httpStatus = status.isValid() ? status.toInt() : -1;
    if (m_httpStatus < 200 || m_httpStatus > 299) {
        fail(Error::httpStatus, QStringLiteral("The server answered with status %1.").arg(m_httpStatus));
        return false;
    }
    const QByteArray entityTag = m_reply->rawHeader("ETag");
    const QByteArray lastModified = m_reply->rawHeader("Last-Modified");
    // A compressed body arrives decoded, so its byte count cannot address a range of what was sent.
    const QByteArray contentEncoding = m_reply->rawHeader("Content-Encoding").trimmed().toLower();
    m_rangesRefused =
        m_reply->rawHeader("Accept-Ranges").trimmed().toLower() == "none" || !(contentEncoding.isEmpty() || contentEncoding == "identity");

    if (m_httpStatus == 206) {
        qint64 first = 0;
        qint64 last = 0;
        qint64 complete = -1;
        // The rest of the file was asked for: a part that stops short of its end would be stored
        // as if it were the whole file.
        if (m_offset == 0 || !parseContentRange(m_reply->rawHeader("Content-Range"), first, last, complete) || first != m_offset
            || last + 1 != complete) {
            fail(Error::incomplete, QStringLiteral("The server sent a part of the file that was not asked for."));
            return false;
        }
        m_expectedSize = last + 1;
        if (!entityTag.isEmpty())
            m_entityTag = entityTag;
        if (!lastModified.isEmpty())
            m_lastModified = lastModified;
        return true;
    }

    // A whole body: the server ignored the range or the file changed since, so start over.
    if (m_size > 0) {
        if (!m_file.resize(0)) {
            fail(Error::file, m_file.errorString());
            return false;
        }
        m_offset = 0;
        m_size = 0;
    }
    m_entityTag = entityTag;
    m_lastModified = lastModified;
    bool known = false;
    const qint64 length = m_reply->rawHeader("Content-Length").trimmed().toLongLong(&known);
    // A decoded body has another length than the one announced.
    m_expectedSize = known && !m_rangesRefused ? length : -1;
    return true;
}

void ResumableTransfer::handleFinished()
{
    if (m_ended || !m_reply)
        return;
    const ReplyOutcome outcome = ReplyOutcome::of(*m_reply);
    if (!m_responseAccepted && (outcome.status || !outcome.transportFailed) && !acceptResponse())
        return;
    if (outcome.transportFailed) {
        fail(Error::network, outcome.timedOut ? QStringLiteral("The request timed out.") : m_reply->errorString());
        return;
    }
    readBody();
    if (m_ended)
        return;
    if (!m_file.flush()) {
        fail(Error::file, m_file.errorString());
        return;
    }
    if (m_expectedSize >= 0 && m_size != m_expectedSize) {
        fail(Error::incomplete, QStringLiteral("The connection ended before the whole file arrived."));
        return;
    }
    m_ended = true;
    stopReply();
    m_file.close();
    m_fileReleased = true;
    release(m_file.fileName());
    Q_EMIT finished(m_file.fileName());
}

void ResumableTransfer::finishWithoutRequest()
{
    if (m_ended)
        return;
    m_ended = true;
    m_file.close();
    m_fileReleased = true;
    release(m_file.fileName());
    Q_EMIT finished(m_file.fileName());
}

void ResumableTransfer::fail(Error error, const QString &description)
{
    if (m_ended)
        return;
    m_ended = true;
    stopReply();
    m_file.close();
    removePartial(m_file.fileName());
    Q_EMIT failed(error, description);
}

void ResumableTransfer::failLater(Error error, const QString &description)
{
    QMetaObject::invokeMethod(
        this,
        [this, error, description] {
            fail(error, description);
        },
        Qt::QueuedConnection);
}

void ResumableTransfer::stopReply()
{
    if (!m_reply)
        return;
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    reply->disconnect(this);
    // For an error status Qt has its own error on the way: abort() would add a second one (and a
    // warning). Deleting the reply ends the exchange all the same.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const bool errorStatus = status.isValid() && status.toInt() >= 400;
    if (reply->isRunning() && reply->error() == QNetworkReply::NoError && !errorStatus)
        reply->abort();
    reply->deleteLater();
}
