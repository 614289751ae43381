#include "ModelStaging.h"

#include "DiskWrite.h"
#include "EnginesLog.h"
#include "FileSystemError.h"
#include "ModelDecryptor.h"
#include "ModelDownloadManager.h"
#include "StrictBase64.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QThread>
#include <QUuid>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace
{

std::mutex g_observerMutex;
std::function<void(const QString &)> g_stagedObserver;

struct DirCloser {
    void operator()(DIR *dir) const
    {
        closedir(dir);
    }
};

// What this process holds for each of its staging folders: the lock that marks it live and the
// in-memory files its links name. Closed when the folder is removed.
struct HeldFolder {
    int lock = -1;
    std::vector<int> files;
    qint64 bytes = 0;
};

std::mutex g_heldMutex;
QHash<QString, HeldFolder> g_held;
std::atomic<qint64> g_stagedBytes{0};
std::atomic<qint64> g_peakStagedBytes{0};

void addStagedBytes(qint64 bytes)
{
    const qint64 now = g_stagedBytes.fetch_add(bytes) + bytes;
    qint64 peak = g_peakStagedBytes.load();
    while (now > peak && !g_peakStagedBytes.compare_exchange_weak(peak, now)) { }
}

void closeDescriptor(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

// An anonymous in-memory file, or -1 where the system has none. Not executable, sealable.
int createMemoryFile(const QString &name)
{
    const QByteArray encoded = QFile::encodeName(name);
#ifdef MFD_NOEXEC_SEAL
    int fd = ::memfd_create(encoded.constData(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_NOEXEC_SEAL);
    if (fd >= 0 || errno != EINVAL)
        return fd;
#endif
    // Kernels before 6.3 know no exec flags.
    return ::memfd_create(encoded.constData(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

// Several threads each take the next chunk and decrypt it from the mapped encrypted file to the
// same offset of the target. The counter of each chunk follows from its offset, so the order does
// not matter.
struct ChunkFailure {
    FileSystemError::Operation operation;
    int error;
};

// Faults a whole range in with one call instead of a trap per page: most of a staging's time is
// the kernel handing out fresh pages. False with errno set when the range cannot be backed (a
// source that shrank, a target out of memory); kernels before 5.14 know no such advice, and their
// pages then come one fault at a time.
bool populate(const char *address, qint64 length, int advice)
{
    if (::madvise(const_cast<char *>(address), size_t(length), advice) == 0 || errno == EINVAL)
        return true;
    return false;
}

// `source` is a read-only mapping of the encrypted file. `mapped`, when given, is a writable shared
// mapping of the whole target: writes through it run in parallel, where write() calls to one file
// take turns on its lock; otherwise each slice goes out by pwrite().
std::optional<ChunkFailure> decryptInChunks(const char *source,
                                            int target,
                                            char *mapped,
                                            qint64 size,
                                            const QByteArray &key,
                                            const QByteArray &counter,
                                            std::exception_ptr &decryptFailure,
                                            std::atomic<qint64> &written)
{
    const qint64 chunks = (size + ModelStaging::chunkBytes - 1) / ModelStaging::chunkBytes;
    // The machine is shared with whatever else runs; a few threads reach the memory's speed.
    const int threads = int(std::clamp<qint64>(std::min<qint64>(QThread::idealThreadCount(), 4), 1, std::max<qint64>(chunks, 1)));
    std::atomic<qint64> next{0};
    std::atomic<bool> stop{false};
    std::mutex failureMutex;
    std::optional<ChunkFailure> failure;
    const auto fail = [&](std::optional<ChunkFailure> problem, std::exception_ptr exception) {
        std::lock_guard lock(failureMutex);
        if (!failure && !decryptFailure) {
            failure = problem;
            decryptFailure = exception;
        }
        stop = true;
    };
    // Without a mapped target, each slice passes through a buffer small enough to stay in the
    // processor's cache on its way to write().
    constexpr qint64 sliceBytes = 256 * 1024;
    const auto work = [&] {
        std::unique_ptr<char[]> buffer(mapped ? nullptr : new char[size_t(std::min(size, sliceBytes))]);
        for (qint64 index = next++; index < chunks && !stop; index = next++) {
            const qint64 chunkStart = index * ModelStaging::chunkBytes;
            const qint64 chunkLength = std::min(ModelStaging::chunkBytes, size - chunkStart);
            // A file that shrank under us reads as cut short.
            if (!populate(source + chunkStart, chunkLength, MADV_POPULATE_READ)) {
                fail(ChunkFailure{FileSystemError::Operation::readFile, errno == EFAULT ? EIO : errno}, {});
                return;
            }
            if (mapped && !populate(mapped + chunkStart, chunkLength, MADV_POPULATE_WRITE)) {
                fail(ChunkFailure{FileSystemError::Operation::writeFile, errno == EFAULT ? ENOMEM : errno}, {});
                return;
            }
            for (qint64 offset = chunkStart; offset < chunkStart + chunkLength; offset += sliceBytes) {
                const qint64 length = std::min(sliceBytes, chunkStart + chunkLength - offset);
                char *out = mapped ? mapped + offset : buffer.get();
                try {
                    ModelDecryptor::applyKeystream(source + offset, out, length, key, counter, offset);
                } catch (...) {
                    fail(std::nullopt, std::current_exception());
                    return;
                }
                for (qint64 done = mapped ? length : 0; done < length;) {
                    const ssize_t count = ::pwrite(target, out + done, size_t(length - done), offset + done);
                    if (count < 0 && errno == EINTR)
                        continue;
                    if (count <= 0) {
                        fail(ChunkFailure{FileSystemError::Operation::writeFile, count < 0 ? errno : ENOSPC}, {});
                        return;
                    }
                    done += count;
                }
            }
            // Done with these encrypted pages: they stay in the page cache, as after a read(), but
            // no longer count as this process's memory.
            (void)::madvise(const_cast<char *>(source + chunkStart), size_t(chunkLength), MADV_DONTNEED);
            written += chunkLength;
            addStagedBytes(chunkLength);
        }
    };
    std::vector<std::thread> helpers;
    for (int i = 1; i < threads; ++i)
        helpers.emplace_back(work);
    work();
    for (std::thread &helper : helpers)
        helper.join();
    return failure;
}

// A staging folder's name: one of the engines' prefixes ("Quorvinex…Staging-") and an upper-case UUID.
const QRegularExpression &stagingName()
{
    static const QRegularExpression pattern(
        QStringLiteral("^Quorvinex[A-Za-z]*Staging-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    return pattern;
}

} // namespace

std::optional<QByteArray> ModelStaging::decodeModelKey(const QString &text)
{
    return decodeBase64Strict(text.toLatin1());
}

QString ModelStaging::createStagingDirectory(const QString &prefix)
{
    const QString temporary = QDir::tempPath();
    const QString name = prefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString path = QDir(temporary).filePath(name);
    // The temporary folder itself (and any folder above it) may be missing.
    if (!QDir().mkpath(temporary))
        throw FileSystemError(FileSystemError::Operation::createFolder, path, qt_error_string(errno));
    // Made under a name no cleaner looks at, locked, and only then given its name: another process
    // never sees it unlocked. Created with its final mode, so the staged files are never reachable
    // by anyone else.
    const QString hidden = QDir(temporary).filePath(QLatin1Char('.') + name);
    if (!QDir().mkdir(hidden, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        throw FileSystemError(FileSystemError::Operation::createFolder, path, qt_error_string(errno));
    const int lock = ::open(QFile::encodeName(hidden).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0
        || ::rename(QFile::encodeName(hidden).constData(), QFile::encodeName(path).constData()) != 0) {
        const int error = errno;
        closeDescriptor(lock);
        if (!QDir(hidden).removeRecursively())
            qCWarning(quorvinexEngines) << "Could not remove the unfinished staging folder" << hidden;
        throw FileSystemError(FileSystemError::Operation::createFolder, path, qt_error_string(error));
    }
    std::lock_guard held(g_heldMutex);
    g_held.insert(path, HeldFolder{lock, {}, 0});
    return path;
}

void ModelStaging::removeLeftoverStagingDirectories()
{
    const QString temporary = QDir::tempPath();
    const std::unique_ptr<DIR, DirCloser> dir(opendir(QFile::encodeName(temporary).constData()));
    if (!dir) {
        const int error = errno;
        qCWarning(quorvinexEngines).nospace() << "Could not look for leftover staging folders in " << temporary << ": "
                                              << qt_error_string(error);
        return;
    }
    const uid_t user = ::geteuid();
    while (const dirent *entry = readdir(dir.get())) {
        const QString name = QFile::decodeName(entry->d_name);
        if (!stagingName().match(name).hasMatch())
            continue;
        const QByteArray path = QFile::encodeName(QDir(temporary).filePath(name));
        // Folders of this user only; a link is never followed.
        struct stat info {
        };
        if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != user)
            continue;
        const int lock = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (lock < 0)
            continue;
        // Held by a live load (of any process, this one included): left alone.
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
            qCDebug(quorvinexEngines) << "Removing the staging folder of an ended load:" << QFile::decodeName(path);
            if (!QDir(QFile::decodeName(path)).removeRecursively())
                qCWarning(quorvinexEngines) << "Could not remove the leftover staging folder" << QFile::decodeName(path);
        }
        ::close(lock);
    }
}

qint64 ModelStaging::stagedBytes()
{
    return g_stagedBytes.load();
}

qint64 ModelStaging::peakStagedBytes()
{
    return g_peakStagedBytes.load();
}

void ModelStaging::resetPeakStagedBytes()
{
    g_peakStagedBytes = g_stagedBytes.load();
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

void ModelStaging::decryptEntries(const QStringList &entries,
                                  const QString &stagingDirectory,
                                  const QByteArray &key,
                                  const QString &labelPrefix)
{
    const QDir staging(stagingDirectory);
    for (const QString &entry : entries) {
        const QString name = QFileInfo(entry).fileName();
        if (name == ModelDownloadManager::completionMarker)
            continue;

        QFile source(entry);
        if (!source.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            throw FileSystemError(FileSystemError::Operation::readFile, entry, source.errorString());
        struct stat info {
        };
        if (::fstat(source.handle(), &info) != 0)
            throw FileSystemError(FileSystemError::Operation::readFile, entry, qt_error_string(errno));
        if (S_ISDIR(info.st_mode))
            throw FileSystemError(FileSystemError::Operation::readFile, entry, qt_error_string(EISDIR));
        const qint64 size = info.st_size;
        const QString label = labelPrefix + QLatin1Char('/') + name;
        const QByteArray counter = ModelDecryptor::initialCounter(label);
        // A key the cipher refuses fails here, before anything is staged, also for an empty file.
        ModelDecryptor::applyKeystream(nullptr, nullptr, 0, key, counter);

        const QString destination = staging.filePath(name);
        const QByteArray destinationPath = QFile::encodeName(destination);
        int target = createMemoryFile(name);
        const bool inMemory = target >= 0;
        if (!inMemory) {
            const int error = errno;
            qCWarning(quorvinexEngines).nospace() << "No in-memory file for " << name << " (" << qt_error_string(error)
                                                  << "): its decrypted bytes go to " << destination << " until the load ends";
            target = ::open(destinationPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        }
        if (target < 0)
            throw FileSystemError(FileSystemError::Operation::writeFile, destination, DiskWrite::reason(errno));
        // Held from here on, so that removeStagingDirectory() closes it whatever happens next.
        {
            std::lock_guard held(g_heldMutex);
            g_held[stagingDirectory].files.push_back(target);
        }
        if (inMemory && ::fchmod(target, 0600) != 0)
            throw FileSystemError(FileSystemError::Operation::writeFile, destination, DiskWrite::reason(errno));
        // Sized up front, so that the chunks can land in any order.
        if (::ftruncate(target, size) != 0)
            throw FileSystemError(FileSystemError::Operation::writeFile, destination, DiskWrite::reason(errno));

        // The in-memory file is written through a mapping (it cannot run out of disk space, which
        // a mapping could only report by a signal); a file on disk by write() calls.
        char *mapped = nullptr;
        if (inMemory && size > 0) {
            void *address = ::mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, target, 0);
            if (address == MAP_FAILED)
                throw FileSystemError(FileSystemError::Operation::writeFile, destination, DiskWrite::reason(errno));
            mapped = static_cast<char *>(address);
        }
        // Read through a mapping too: the cipher then reads the file's cached pages directly.
        const char *encrypted = nullptr;
        if (size > 0) {
            void *address = ::mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, source.handle(), 0);
            if (address == MAP_FAILED) {
                const int error = errno;
                if (mapped)
                    ::munmap(mapped, size_t(size));
                throw FileSystemError(FileSystemError::Operation::readFile, entry, qt_error_string(error));
            }
            encrypted = static_cast<const char *>(address);
        }
        std::exception_ptr decryptFailure;
        std::atomic<qint64> written{0};
        const std::optional<ChunkFailure> failure = decryptInChunks(encrypted, target, mapped, size, key, counter, decryptFailure, written);
        if (encrypted)
            ::munmap(const_cast<char *>(encrypted), size_t(size));
        // Unmapped before the seal, which a writable mapping would refuse.
        if (mapped)
            ::munmap(mapped, size_t(size));
        {
            std::lock_guard held(g_heldMutex);
            g_held[stagingDirectory].bytes += written.load();
        }
        if (decryptFailure)
            std::rethrow_exception(decryptFailure);
        if (failure) {
            if (failure->operation == FileSystemError::Operation::readFile)
                throw FileSystemError(FileSystemError::Operation::readFile, entry, qt_error_string(failure->error));
            throw FileSystemError(FileSystemError::Operation::writeFile, destination, DiskWrite::reason(failure->error));
        }
        if (inMemory) {
            // Nothing changes the staged bytes from here on, nor can a shrink make the runtime's
            // mapping fault.
            if (::fcntl(target, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
                const int error = errno;
                qCWarning(quorvinexEngines).nospace() << "Could not seal the staged " << name << ": " << qt_error_string(error);
            }
            const QByteArray link = "/proc/self/fd/" + QByteArray::number(target);
            if (::symlink(link.constData(), destinationPath.constData()) != 0)
                throw FileSystemError(FileSystemError::Operation::writeFile, destination, DiskWrite::reason(errno));
        }
    }
    std::function<void(const QString &)> observer;
    {
        std::lock_guard lock(g_observerMutex);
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
    if (path.isEmpty())
        return;
    if (!QDir(path).removeRecursively())
        qCWarning(quorvinexEngines) << "Could not remove the staging folder" << path << "(the next load tries again)";
    HeldFolder folder;
    {
        std::lock_guard held(g_heldMutex);
        folder = g_held.take(path);
    }
    for (const int file : folder.files)
        closeDescriptor(file);
    g_stagedBytes -= folder.bytes;
    // Unlocked only once gone, so no cleaner ever takes a live folder for a leftover.
    closeDescriptor(folder.lock);
}

std::shared_ptr<ModelContainer> ModelStaging::stageAndLoad(const QString &prefix,
                                                           const QString &modelsDirectory,
                                                           const QByteArray &key,
                                                           const QString &labelPrefix,
                                                           const std::function<void(const QStringList &)> &afterListing,
                                                           const std::function<std::shared_ptr<ModelContainer>(const QString &)> &load)
{
    removeLeftoverStagingDirectories();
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
        removeStagingDirectory(staging);
        throw;
    }
    removeStagingDirectory(staging);
    return container;
}
