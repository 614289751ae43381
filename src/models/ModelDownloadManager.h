#pragma once

#include "models/ModelDownloadState.h"
#include "models/ModelKind.h"
#include "models/ModelManifest.h"
#include "models/ResumableTransfer.h"

#include <QCoroTask>
#include <QNetworkAccessManager>
#include <QObject>

#include <optional>

// Downloads one model's files, listed by its manifest, one after another into the model's folder;
// pauses, resumes and deletes on request and marks a finished download with ".download_complete"
// so that the next launch knows the model is on disk. Main thread only.
class ModelDownloadManager : public QObject
{
    Q_OBJECT
    /// Which model this is.
    Q_PROPERTY(ModelKinds::ModelKind kind READ kind CONSTANT)
    /// "Quorvinex Base" or "Quorvinex Eye".
    Q_PROPERTY(QString title READ title CONSTANT)
    /// Which case the state is, for views.
    Q_PROPERTY(ModelDownloadState::Case stateKind READ stateKind NOTIFY stateChanged)
    /// The failure text of the state; empty for every other case.
    Q_PROPERTY(QString stateMessage READ stateMessage NOTIFY stateChanged)
    /// What the download is doing.
    Q_PROPERTY(ModelDownloadState state READ state NOTIFY stateChanged)
    /// Bytes of the model on disk or in transfer, as last reported.
    Q_PROPERTY(qint64 bytesDownloaded READ bytesDownloaded NOTIFY bytesDownloadedChanged)
    /// "total_size_bytes" of the fetched manifest.
    Q_PROPERTY(qint64 totalBytes READ totalBytes NOTIFY totalBytesChanged)

public:
    // Starts completed when the kind's folder holds the completion marker, else idle.
    explicit ModelDownloadManager(ModelKind kind, QObject *parent = nullptr);
    ~ModelDownloadManager() override;

    [[nodiscard]] ModelKind kind() const
    {
        return m_kind;
    }
    [[nodiscard]] QString title() const
    {
        return modelTitle(m_kind);
    }
    [[nodiscard]] ModelDownloadState state() const
    {
        return m_state;
    }
    [[nodiscard]] ModelDownloadState::Case stateKind() const
    {
        return m_state.value();
    }
    [[nodiscard]] QString stateMessage() const
    {
        return m_state.message();
    }
    [[nodiscard]] qint64 bytesDownloaded() const
    {
        return m_bytesDownloaded;
    }
    [[nodiscard]] qint64 totalBytes() const
    {
        return m_totalBytes;
    }
    // <generic data>/QuorvinexDesktop/Models/Base (or Eye), computed afresh at each call.
    [[nodiscard]] QString modelsDirectory() const;

    // Begins, or retries from the file that failed; nothing while downloading.
    Q_INVOKABLE void startDownload();
    // Only while a file transfer is running.
    Q_INVOKABLE void pause();
    // Only when paused.
    Q_INVOKABLE void resume();
    // Only when completed: removes the folder and forgets the manifest.
    Q_INVOKABLE void deleteDownload();

Q_SIGNALS:
    // Emitted on every assignment, also when the value does not change.
    void stateChanged(const ModelDownloadState &state);
    void bytesDownloadedChanged(qint64 bytesDownloaded);
    void totalBytesChanged(qint64 totalBytes);

private:
    QCoro::Task<> start();
    void downloadNext();
    void startTransfer(ResumableTransfer *transfer);
    void handleFinishedFile(const QString &location);
    void handleFailedTransfer(ResumableTransfer::Error error, const QString &description);
    void handlePausedResumeData(const QByteArray &resumeData);
    void releaseTransfer();

    void setState(const ModelDownloadState &state);
    void setBytesDownloaded(qint64 bytes);
    void setTotalBytes(qint64 bytes);

    // Where transfers keep their partial files: beside the models, so that a finished file is
    // renamed into place, never copied across file systems.
    [[nodiscard]] static QString transfersDirectory();

    const ModelKind m_kind;
    ModelDownloadState m_state = ModelDownloadState::idle();
    qint64 m_bytesDownloaded = 0;
    qint64 m_totalBytes = 0;
    std::optional<ModelManifest> m_manifest;
    qint64 m_fileIndex = 0;
    qint64 m_bytesBeforeCurrentFile = 0;
    QNetworkAccessManager m_network;
    // The running transfer, and the index of the file it was started for; null between transfers.
    ResumableTransfer *m_transfer = nullptr;
    qint64 m_transferFileIndex = -1;
    QByteArray m_resumeData;
};
