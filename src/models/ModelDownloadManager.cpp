#include "models/ModelDownloadManager.h"

#include "models/ModelFiles.h"
#include "models/ModelsLog.h"
#include "service/DesktopAPI.h"
#include "service/DesktopAPIError.h"
#include "service/KeychainStore.h"
#include "service/NetworkReplyPtr.h"
#include "service/ReplyOutcome.h"

#include <QCoroNetworkReply>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QPointer>
#include <QStandardPaths>
#include <QStorageInfo>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace
{

const QString notSignedIn = QStringLiteral("Not signed in.");

QString dataRoot()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/QuorvinexDesktop");
}

// A name that stays a file directly inside the models folder and is not the marker: dots inside a
// name ("model..gguf") are fine, only a name that is itself a folder step or holds a separator is not.
bool isStorableFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1StringView(".") && name != QLatin1StringView("..") && !name.contains(QLatin1Char('/'))
        && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0)) && name != ModelFiles::completionMarker;
}

// base_url, "/", name: neither encoded nor normalised.
QUrl fileURL(const ModelManifest &manifest, const QString &name)
{
    return QUrl(manifest.baseURL + QLatin1Char('/') + name);
}

// Refuses what would write outside the models folder, and any address but https: the files are
// fetched with the access token.
std::optional<QString> unusableEntry(const ModelManifest &manifest)
{
    for (const QString &name : manifest.files) {
        if (!isStorableFileName(name))
            return QStringLiteral("The model info lists a file name that cannot be used: \"%1\".").arg(name);
        const QUrl url = fileURL(manifest, name);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1StringView("https") && scheme != QLatin1StringView("http")))
            return QStringLiteral("Could not form a download address for \"%1\".").arg(name);
        if (!DesktopAPI::isSecure(url))
            return QStringLiteral("Could not download %1 (its address is not https).").arg(name);
    }
    return std::nullopt;
}

} // namespace

ModelDownloadManager::ModelDownloadManager(ModelKind kind, QObject *parent)
    : QObject(parent)
    , m_kind(kind)
{
    if (QFileInfo::exists(QDir(modelsDirectory()).filePath(ModelFiles::completionMarker)))
        m_state = ModelDownloadState::completed();
}

ModelDownloadManager::~ModelDownloadManager()
{
    delete m_transfer;
    ResumableTransfer::discardResumeData(m_resumeData);
}

QString ModelDownloadManager::modelsDirectory() const
{
    return dataRoot() + QStringLiteral("/Models/") + modelFolderName(m_kind);
}

QString ModelDownloadManager::transfersDirectory()
{
    return dataRoot() + QStringLiteral("/Transfers");
}

void ModelDownloadManager::startDownload()
{
    if (m_state.is(ModelDownloadState::Case::Downloading))
        return;
    setState(ModelDownloadState::downloading());
    start();
}

QCoro::Task<> ModelDownloadManager::start()
{
    // Partial files of downloads that a crash or a kill ended are worth nothing (resume data
    // lives only in memory): cleared before this download adds its own.
    ResumableTransfer::removeLeftovers(transfersDirectory());
    // A retry continues with the manifest of this run, at the file that failed.
    if (m_manifest) {
        downloadNext();
        co_return;
    }
    const std::optional<QString> token = KeychainStore::readString(KeychainStore::Account::access);
    if (!token) {
        setState(ModelDownloadState::failed(notSignedIn));
        co_return;
    }

    if (!DesktopAPI::isSecure(modelManifestURL(m_kind))) {
        setState(ModelDownloadState::failed(DesktopAPIError::insecureAddress().message()));
        co_return;
    }

    const QPointer<ModelDownloadManager> self(this);
    const QNetworkRequest request = DesktopAPI::makeRequest(modelManifestURL(m_kind), *token);
    const NetworkReplyPtr reply(DesktopAPI::sharedNetwork().get(request));
    co_await reply.get();
    if (!self)
        co_return;

    // A status other than 200 is the answer, even when the exchange broke after it.
    const ReplyOutcome outcome = ReplyOutcome::of(*reply);
    if (outcome.status && *outcome.status != 200) {
        setState(ModelDownloadState::failed(QStringLiteral("Could not fetch model info (%1).").arg(*outcome.status)));
        co_return;
    }
    if (outcome.transportFailed) {
        setState(ModelDownloadState::failed(reply->errorString()));
        co_return;
    }
    if (!outcome.status) {
        setState(ModelDownloadState::failed(QStringLiteral("Could not fetch model info (-1).")));
        co_return;
    }
    QString decodingError;
    std::optional<ModelManifest> manifest = ModelManifest::fromJson(reply->readAll(), &decodingError);
    if (!manifest) {
        setState(ModelDownloadState::failed(decodingError));
        co_return;
    }
    if (const std::optional<QString> problem = unusableEntry(*manifest)) {
        setState(ModelDownloadState::failed(*problem));
        co_return;
    }

    m_manifest = std::move(manifest);
    setTotalBytes(m_manifest->totalSizeBytes);
    // Failing here, the first file's save says why in words the user sees.
    if (!QDir().mkpath(modelsDirectory()))
        qCWarning(quorvinexModels) << "Could not create the models folder" << modelsDirectory();
    downloadNext();
}

void ModelDownloadManager::downloadNext()
{
    if (!m_manifest)
        return;
    const QDir folder(modelsDirectory());
    QString name;
    for (;;) {
        if (m_fileIndex >= m_manifest->files.size()) {
            QFile marker(folder.filePath(ModelFiles::completionMarker));
            // The files are all there, so this run counts as complete; only the next launch
            // does not know it and offers the download again.
            if (!marker.open(QIODevice::WriteOnly))
                qCWarning(quorvinexModels).nospace()
                    << "Could not write the completion marker " << marker.fileName() << ": " << marker.errorString();
            setState(ModelDownloadState::completed());
            return;
        }
        name = m_manifest->files.at(m_fileIndex);
        const QFileInfo destination(folder.filePath(name));
        const auto listed = m_manifest->fileSizes.constFind(name);
        // Already there with its listed size: no request, nothing published.
        if (destination.isFile() && listed != m_manifest->fileSizes.cend() && *listed == destination.size()) {
            m_bytesBeforeCurrentFile += *listed;
            ++m_fileIndex;
            continue;
        }
        break;
    }

    // A size that no disk here could hold is judged before the transfer, not after it.
    if (const auto listed = m_manifest->fileSizes.constFind(name); listed != m_manifest->fileSizes.cend()) {
        const qint64 room = QStorageInfo(modelsDirectory()).bytesTotal();
        if (*listed < 0 || (room > 0 && *listed > room)) {
            setState(ModelDownloadState::failed(
                QStringLiteral("Could not download %1 (the service lists an impossible size of %2 bytes).").arg(name).arg(*listed)));
            return;
        }
    }

    // Read afresh for each file, so a refreshed token serves the next one.
    const std::optional<QString> token = KeychainStore::readString(KeychainStore::Account::access);
    if (!token) {
        setState(ModelDownloadState::failed(notSignedIn));
        return;
    }
    const QNetworkRequest request = DesktopAPI::makeRequest(fileURL(*m_manifest, name), *token);
    startTransfer(new ResumableTransfer(m_network, request, transfersDirectory(), this));
}

void ModelDownloadManager::startTransfer(ResumableTransfer *transfer)
{
    releaseTransfer();
    m_transfer = transfer;
    m_transferFileIndex = m_fileIndex;
    // Reports of a transfer that is no longer current are dropped: each finished body belongs to
    // the file its transfer was started for, and to no other.
    connect(transfer, &ResumableTransfer::progress, this, [this, transfer](qint64 written) {
        if (transfer == m_transfer)
            setBytesDownloaded(m_bytesBeforeCurrentFile + written);
    });
    connect(transfer, &ResumableTransfer::finished, this, [this, transfer](const QString &location) {
        if (transfer == m_transfer)
            handleFinishedFile(location);
        else
            QFile::remove(location);
    });
    connect(transfer, &ResumableTransfer::failed, this, [this, transfer](ResumableTransfer::Error error, const QString &description) {
        if (transfer == m_transfer)
            handleFailedTransfer(error, description);
    });
    transfer->start();
}

void ModelDownloadManager::releaseTransfer()
{
    if (m_transfer)
        m_transfer->deleteLater();
    m_transfer = nullptr;
    m_transferFileIndex = -1;
}

void ModelDownloadManager::handleFinishedFile(const QString &location)
{
    const qint64 index = m_transferFileIndex;
    releaseTransfer();
    if (!m_manifest || index != m_fileIndex || m_fileIndex >= m_manifest->files.size()) {
        QFile::remove(location);
        return;
    }
    const QString name = m_manifest->files.at(m_fileIndex);
    // A body that ended early yet looked whole (a short body with a matching length, a chunked
    // body that stops short) must not pass for the file: the marker would make it permanent.
    const auto listed = m_manifest->fileSizes.constFind(name);
    const qint64 received = QFileInfo(location).size();
    if (listed != m_manifest->fileSizes.cend() && *listed != received) {
        QFile::remove(location);
        setState(ModelDownloadState::failed(
            QStringLiteral("Could not download %1 (received %2 of %3 bytes).").arg(name).arg(received).arg(*listed)));
        return;
    }
    const QString destination = QDir(modelsDirectory()).filePath(name);
    QFile::remove(destination);
    // A plain rename: it never falls back to copying the file.
    if (std::rename(QFile::encodeName(location).constData(), QFile::encodeName(destination).constData()) != 0) {
        const QString description = qt_error_string(errno);
        QFile::remove(location);
        setState(ModelDownloadState::failed(QStringLiteral("Could not save %1: %2").arg(name, description)));
        return;
    }
    m_bytesBeforeCurrentFile += m_manifest->fileSizes.value(name, 0);
    ++m_fileIndex;
    downloadNext();
}

void ModelDownloadManager::handleFailedTransfer(ResumableTransfer::Error error, const QString &description)
{
    const int status = m_transfer->httpStatus();
    const qint64 index = m_transferFileIndex;
    releaseTransfer();
    if (error == ResumableTransfer::Error::cancelled)
        return;
    if (m_manifest && index >= 0 && index < m_manifest->files.size()) {
        const QString name = m_manifest->files.at(index);
        if (error == ResumableTransfer::Error::httpStatus) {
            setState(ModelDownloadState::failed(QStringLiteral("Could not download %1 (%2).").arg(name).arg(status)));
            return;
        }
        if (error == ResumableTransfer::Error::file) {
            setState(ModelDownloadState::failed(QStringLiteral("Could not save %1: %2").arg(name, description)));
            return;
        }
    }
    setState(ModelDownloadState::failed(description));
}

void ModelDownloadManager::pause()
{
    // Only a running transfer can pause: in the manifest fetch or between files there is none.
    if (!m_state.is(ModelDownloadState::Case::Downloading) || !m_transfer || !m_transfer->isRunning())
        return;
    // The bytes that already arrived are still published; the cancellation report releases it.
    const QByteArray resumeData = m_transfer->cancelProducingResumeData();
    releaseTransfer();
    // A failure found while stopping (an error status that had just arrived) stands.
    if (!m_state.is(ModelDownloadState::Case::Downloading))
        return;
    // The manager is the context: a destroyed manager never runs it.
    QMetaObject::invokeMethod(
        this,
        [this, resumeData] {
            handlePausedResumeData(resumeData);
        },
        Qt::QueuedConnection);
}

void ModelDownloadManager::handlePausedResumeData(const QByteArray &resumeData)
{
    if (m_resumeData != resumeData)
        ResumableTransfer::discardResumeData(m_resumeData);
    m_resumeData = resumeData;
    setState(ModelDownloadState::paused());
}

void ModelDownloadManager::resume()
{
    if (!m_state.is(ModelDownloadState::Case::Paused))
        return;
    setState(ModelDownloadState::downloading());
    if (m_resumeData.isEmpty()) {
        // Nothing to continue from: the current file starts over.
        downloadNext();
        return;
    }
    // The token may have been refreshed while paused.
    const std::optional<QString> token = KeychainStore::readString(KeychainStore::Account::access);
    if (!token) {
        setState(ModelDownloadState::failed(notSignedIn));
        return;
    }
    const QByteArray resumeData = std::exchange(m_resumeData, {});
    const QNetworkRequest request = DesktopAPI::makeRequest({}, *token);
    startTransfer(ResumableTransfer::fromResumeData(m_network, request, resumeData, this));
}

void ModelDownloadManager::deleteDownload()
{
    if (!m_state.is(ModelDownloadState::Case::Completed))
        return;
    if (!QDir(modelsDirectory()).removeRecursively())
        qCWarning(quorvinexModels) << "Could not remove everything in" << modelsDirectory();
    m_manifest.reset();
    m_fileIndex = 0;
    m_bytesBeforeCurrentFile = 0;
    setBytesDownloaded(0);
    setTotalBytes(0);
    setState(ModelDownloadState::idle());
}

void ModelDownloadManager::setState(const ModelDownloadState &state)
{
    m_state = state;
    Q_EMIT stateChanged(m_state);
}

void ModelDownloadManager::setBytesDownloaded(qint64 bytes)
{
    m_bytesDownloaded = bytes;
    Q_EMIT bytesDownloadedChanged(m_bytesDownloaded);
}

void ModelDownloadManager::setTotalBytes(qint64 bytes)
{
    m_totalBytes = bytes;
    Q_EMIT totalBytesChanged(m_totalBytes);
}
