/*
 * Turns an encrypted model folder into a loaded container by way of a temporary decrypted copy.
 * stageAndLoad() drives the other steps: the paths from listEntries() go to decryptEntries(), and
 * the filled folder goes to `load`. Once the folder exists, both the normal and the throwing way
 * out remove it. The one state kept between calls is the staged observer, which runs at the end of
 * decryptEntries() and so before `load`.
 */
#include "ModelStaging.h"

#include "FileSystemError.h"
#include "DiskWrite.h"
#include "ModelDecryptor.h"
#include "ModelDownloadManager.h"
#include "StrictBase64.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <dirent.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace {

// Guards g_stagedObserver, which may be set on one thread while a load reads it on another.
std::mutex g_observerMutex;
std::function<void(const QString &)> g_stagedObserver;

// Lets a unique_ptr close the directory on every way out of listEntries(), the throwing ones
// included. It is not invoked for a null pointer.
struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};

} // namespace

std::optional<QByteArray> ModelStaging::decodeModelKey(const QString &text)
{
    return decodeBase64Strict(text.toLatin1());
}

// mkdir() also fails when the path already exists, so an existing folder is never reused for
// staging.
QString ModelStaging::createStagingDirectory(const QString &prefix)
{
    const QString temporary = QDir::tempPath();
    const QString path = QDir(temporary).filePath(prefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    // The temporary folder itself (and any folder above it) may be missing.
    if (!QDir().mkpath(temporary))
        throw FileSystemError(FileSystemError::Operation::createFolder, path, qt_error_string(errno));
    // Created with its final mode, so the decrypted files are never reachable by anyone else.
    if (!QDir().mkdir(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        throw FileSystemError(FileSystemError::Operation::createFolder, path, qt_error_string(errno));
    return path;
}

QStringList ModelStaging::listEntries(const QString &folder)
{
    // readdir rather than QDir: a folder that cannot be listed must fail with the system's reason.
    errno = 0;
    const std::unique_ptr<DIR, DirCloser> dir(opendir(QFile::encodeName(folder).constData()));
    if (!dir)
        throw FileSystemError(FileSystemError::Operation::listFolder, folder, qt_error_string(errno));
    QStringList entries;
    const QDir base(folder);
    for (;;) {
        // readdir() returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared before each call so that a value left by earlier work is not taken for a
        // failure.
        errno = 0;
        const dirent *entry = readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                throw FileSystemError(FileSystemError::Operation::listFolder, folder, qt_error_string(errno));
            break;
        }
        const QString name = QFile::decodeName(entry->d_name);
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        entries.append(base.filePath(name));
    }
    return entries;
}

void ModelStaging::decryptEntries(const QStringList &entries, const QString &stagingDirectory, const QByteArray &key,
                                  const QString &labelPrefix)
{
    const QDir staging(stagingDirectory);
    for (const QString &entry : entries) {
        const QString name = QFileInfo(entry).fileName();
        if (name == ModelDownloadManager::completionMarker)
            continue;

        QFile source(entry);
        if (!source.open(QIODevice::ReadOnly))
            throw FileSystemError(FileSystemError::Operation::readFile, entry, source.errorString());
        QByteArray data = source.readAll();
        // readAll() returns whatever it got even when reading fails, so the error state is checked
        // before the data is used.
        if (source.error() != QFileDevice::NoError)
            throw FileSystemError(FileSystemError::Operation::readFile, entry, source.errorString());
        source.close();

        // Decrypted in place: one copy of the file in memory, not two.
        const QString label = labelPrefix + QLatin1Char('/') + name;
        // The starting counter comes from the label, so the file's name affects the result: prefix
        // "p" and file "a.bin" give "p/a.bin". Renaming a downloaded file changes its label.
        ModelDecryptor::applyKeystream(data.constData(), data.data(), data.size(), key, ModelDecryptor::initialCounter(label));

        const QString destination = staging.filePath(name);
        QFile target(destination);
        if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate, QFile::ReadOwner | QFile::WriteOwner))
            throw FileSystemError(FileSystemError::Operation::writeFile, destination, target.errorString());
        if (const std::optional<QString> problem = DiskWrite::writeAll(target, data))
            throw FileSystemError(FileSystemError::Operation::writeFile, destination, *problem);
        target.close();
        // Closing can itself report a failure, so the error is read after close().
        if (target.error() != QFileDevice::NoError)
            throw FileSystemError(FileSystemError::Operation::writeFile, destination, target.errorString());
    }
    std::function<void(const QString &)> observer;
    {
        std::lock_guard lock(g_observerMutex);
        // The observer is copied under the lock and called after it is released. An observer that
        // calls setStagedObserver() would otherwise block on the mutex its own thread holds.
        observer = g_stagedObserver;
    }
    if (observer)
        observer(stagingDirectory);
}

void ModelStaging::setStagedObserver(std::function<void(const QString &)> observer)
{
    std::lock_guard lock(g_observerMutex);
    g_stagedObserver = std::move(observer);
}

void ModelStaging::removeStagingDirectory(const QString &path)
{
    // QDir takes an empty path as the working directory, so without this test an empty argument
    // would delete that folder's contents.
    if (!path.isEmpty())
        (void)QDir(path).removeRecursively();
}

std::shared_ptr<ModelContainer> ModelStaging::stageAndLoad(const QString &prefix, const QString &modelsDirectory, const QByteArray &key,
                                                           const QString &labelPrefix,
                                                           const std::function<void(const QStringList &)> &afterListing,
                                                           const std::function<std::shared_ptr<ModelContainer>(const QString &)> &load)
{
    // A folder that cannot be made leaves nothing to remove.
    const QString staging = createStagingDirectory(prefix);
    std::shared_ptr<ModelContainer> container;
    try {
        const QStringList entries = listEntries(modelsDirectory);
        if (afterListing)
            afterListing(entries);
        decryptEntries(entries, staging, key, labelPrefix);
        container = load(staging);
    } catch (...) {
        // Catches everything because `afterListing` and `load` are the caller's and may throw any
        // type. The exception goes on unchanged after the removal.
        removeStagingDirectory(staging);
        throw;
    }
    // The folder is gone before the caller gets the container, so `load` must not leave any file
    // to be opened by its staging path later.
    removeStagingDirectory(staging);
    return container;
}
