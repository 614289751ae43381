#pragma once

#include <QFile>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>

class QNetworkAccessManager;
class QNetworkReply;

// One file transfer over HTTP that streams its body to a temporary file, and can be cancelled
// into opaque resume data and continued from it with a range request. The finished file is handed
// to the receiver of finished(), who moves it where it belongs.
class ResumableTransfer : public QObject
{
    Q_OBJECT

public:
    enum class Error {
        // Ended by cancelProducingResumeData(); never a failure of the download.
        cancelled,
        // The server answered outside 2xx; httpStatus() has the status. No body is kept.
        httpStatus,
        // The exchange broke or timed out.
        network,
        // The body ended before its announced length, or a range answer did not fit the request.
        incomplete,
        // The temporary file could not be created or written.
        file,
        // The resume data was not produced by this class.
        resumeData,
    };
    Q_ENUM(Error)

    // A transfer of request.url() into a new file in `directory` (created when missing).
    ResumableTransfer(QNetworkAccessManager &network, const QNetworkRequest &request, const QString &directory, QObject *parent = nullptr);
    // Continues the transfer that produced `resumeData`. `request` gives the headers and the
    // time-out; its URL is replaced by the one in the data.
    [[nodiscard]] static ResumableTransfer *
    fromResumeData(QNetworkAccessManager &network, const QNetworkRequest &request, const QByteArray &resumeData, QObject *parent = nullptr);
    ~ResumableTransfer() override;

    // Sends the request; every outcome arrives later as a signal.
    void start();
    // Started and not yet finished, failed or cancelled.
    [[nodiscard]] bool isRunning() const
    {
        return m_started && !m_ended;
    }
    [[nodiscard]] QUrl url() const
    {
        return m_request.url();
    }
    // The status of the last response; 0 before one arrived.
    [[nodiscard]] int httpStatus() const
    {
        return m_httpStatus;
    }

    // Stops the transfer and reports failed(Error::cancelled). Answers the data from which a new
    // transfer continues, or nothing when the transfer cannot be continued (no body bytes yet, or
    // a server that refuses ranges); the partial file is kept only while data refers to it.
    QByteArray cancelProducingResumeData();
    // Removes the partial file that resume data refers to, for data that will never be used.
    static void discardResumeData(const QByteArray &resumeData);
    // Removes the partial files in `directory` that no transfer holds: those of this process that
    // no transfer or resume data refers to, and those of processes that ended (a crash or a kill
    // during a download). Files of a live process are left alone.
    static void removeLeftovers(const QString &directory);

Q_SIGNALS:
    // The size of the file so far: on a continued transfer it counts the earlier bytes too, and
    // falls back to 0 when the server sends the whole body again.
    void progress(qint64 totalBytesWritten);
    // The whole body is in `location`, which now belongs to the receiver.
    void finished(const QString &location);
    void failed(ResumableTransfer::Error error, const QString &description);

private:
    ResumableTransfer(QNetworkAccessManager &network, const QNetworkRequest &request, QObject *parent);

    void readBody();
    void handleFinished();
    void finishWithoutRequest();
    // Looks at the response head once; false when the transfer ended because of it.
    bool acceptResponse();
    void fail(Error error, const QString &description);
    void failLater(Error error, const QString &description);
    void stopReply();

    QNetworkAccessManager &m_network;
    QNetworkRequest m_request;
    QString m_directory;
    QFile m_file;
    QPointer<QNetworkReply> m_reply;
    // Bytes already in the file when the request was sent; the Range start.
    qint64 m_offset = 0;
    // Bytes in the file now.
    qint64 m_size = 0;
    // The file size at which the body is complete, when the response says.
    qint64 m_expectedSize = -1;
    QByteArray m_entityTag;
    QByteArray m_lastModified;
    QString m_resumeDataError;
    int m_httpStatus = 0;
    bool m_started = false;
    bool m_ended = false;
    bool m_responseAccepted = false;
    bool m_rangesRefused = false;
    // The file left our hands: handed over on finish or kept for resume data.
    bool m_fileReleased = false;
};
