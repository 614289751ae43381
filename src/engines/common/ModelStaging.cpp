#include "ModelStaging.h"

#include "DiskWrite.h"
#include "EnginesLog.h"
#include "FileSystemError.h"
#include "LlamaBackend.h"
#include "ModelDecryptor.h"
#include "ModelDownloadManager.h"
#include "ModelRuntimeError.h"
#include "StrictBase64.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QThread>
#include <QUuid>
#include <QtEndian>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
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

struct ChunkFailure {
    FileSystemError::Operation operation;
    int error;
    QString path;
};

// Faults a whole range in with one call instead of a trap per page: most of a staging's time is
// the kernel handing out fresh pages. False with errno set when the range cannot be backed (a
// source that shrank, a target out of memory); kernels before 5.14 know no such advice, and their
// pages then come one fault at a time.
bool populate(const char *address, qint64 length, int advice)
{
    return ::madvise(const_cast<char *>(address), size_t(length), advice) == 0 || errno == EINVAL;
}

// Where the GGUF header at `data` ends (counts, key-value pairs and tensor descriptions): what a
// loader parses before it reads any tensor data. 0 while the first `available` bytes do not hold
// all of it, -1 for bytes that are no GGUF header this reader knows.
qint64 ggufHeaderEnd(const char *data, qint64 available)
{
    enum : quint32 { String = 8, Array = 9 };
    const auto scalarSize = [](quint32 type) -> qint64 {
        static constexpr qint64 sizes[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
        return type < std::size(sizes) ? sizes[type] : 0;
    };
    qint64 at = 0;
    bool cutShort = false;
    const auto skip = [&](quint64 bytes) {
        if (bytes > quint64(available - at)) {
            cutShort = true;
            return false;
        }
        at += qint64(bytes);
        return true;
    };
    const auto number = [&](auto &value) {
        if (!skip(sizeof value))
            return false;
        value = qFromLittleEndian<std::remove_reference_t<decltype(value)>>(data + at - sizeof value);
        return true;
    };
    const auto skipString = [&] {
        quint64 length = 0;
        return number(length) && skip(length);
    };
    const auto skipValue = [&](quint32 type) {
        if (type == String)
            return skipString();
        if (type != Array)
            return scalarSize(type) > 0 && skip(quint64(scalarSize(type)));
        quint32 element = 0;
        quint64 count = 0;
        if (!number(element) || !number(count))
            return false;
        if (element == String) {
            for (quint64 i = 0; i < count; ++i) {
                if (!skipString())
                    return false;
            }
            return true;
        }
        const qint64 size = scalarSize(element);
        return size > 0 && count <= quint64(available) && skip(count * quint64(size));
    };

    quint32 magic = 0;
    quint32 version = 0;
    quint64 tensors = 0;
    quint64 pairs = 0;
    if (!number(magic) || !number(version) || !number(tensors) || !number(pairs))
        return cutShort ? 0 : -1;
    if (magic != 0x46554747u /* "GGUF" */ || version < 2)
        return -1;
    for (quint64 i = 0; i < pairs; ++i) {
        quint32 type = 0;
        if (!skipString() || !number(type) || !skipValue(type))
            return cutShort ? 0 : -1;
    }
    for (quint64 i = 0; i < tensors; ++i) {
        quint32 dimensions = 0;
        quint32 type = 0;
        quint64 offset = 0;
        if (!skipString() || !number(dimensions) || dimensions > 8 || !skip(quint64(dimensions) * 8) || !number(type) || !number(offset))
            return cutShort ? 0 : -1;
    }
    return at;
}

// A loader reads its header through a buffer, a little past the header's end.
constexpr qint64 headerReadAhead = 64 * 1024;

// The decryption of a folder's files into a staging folder on worker threads, while the runtime
// already reads what has arrived: first the files' headers, then, at its gate, each file's tensor
// data once whole. Smaller files go first, so that a vision projector is whole before the bulk of
// the language model. Each chunk's counter follows from its offset, so chunks may finish in any
// order.
class StagingRun
{
public:
    StagingRun(const QStringList &entries, const QString &stagingDirectory, const QByteArray &key, const QString &labelPrefix);
    ~StagingRun()
    {
        stop();
    }
    StagingRun(const StagingRun &) = delete;
    StagingRun &operator=(const StagingRun &) = delete;

    // Waits until every file's header has arrived (a file that is no GGUF: until it is whole).
    // False when the decryption failed.
    bool waitForHeaders();
    // Waits until the file staged as `path` is whole: false when the decryption failed, nothing for
    // a path that is not this run's.
    std::optional<bool> waitForFile(const QString &path);
    // Waits for the last chunk, seals the in-memory files and throws the first failure.
    void finish();

private:
    struct File {
        QString entry;
        QString destination;
        qint64 size = 0;
        QByteArray counter;
        const char *source = nullptr;
        int target = -1;
        bool inMemory = false;
        char *mapped = nullptr;
        qint64 firstChunk = 0;
        qint64 chunks = 0;
        std::atomic<qint64> written{0};
        // Guarded by the run's mutex.
        std::vector<bool> done;
        qint64 readyChunks = 0;
        qint64 headerBytes = -1;
        qint64 parsedBytes = -1;

        [[nodiscard]] qint64 readyBytes() const
        {
            return std::min(readyChunks * ModelStaging::chunkBytes, size);
        }
        ~File()
        {
            if (source)
                ::munmap(const_cast<char *>(source), size_t(size));
            if (mapped)
                ::munmap(mapped, size_t(size));
        }
    };

    void setUp(const QString &entry, const QDir &staging, const QByteArray &labelPrefix);
    void work();
    void fail(std::optional<ChunkFailure> problem, std::exception_ptr exception);
    void join();
    void stop();

    QString m_stagingDirectory;
    QByteArray m_key;
    std::vector<std::unique_ptr<File>> m_files;
    qint64 m_chunks = 0;
    std::atomic<qint64> m_next{0};
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_progress;
    bool m_failed = false;
    std::optional<ChunkFailure> m_failure;
    std::exception_ptr m_decryptFailure;
};

StagingRun::StagingRun(const QStringList &entries, const QString &stagingDirectory, const QByteArray &key, const QString &labelPrefix)
    : m_stagingDirectory(stagingDirectory)
    , m_key(key)
{
    const QDir staging(stagingDirectory);
    for (const QString &entry : entries) {
        if (QFileInfo(entry).fileName() != ModelDownloadManager::completionMarker)
            setUp(entry, staging, labelPrefix.toUtf8());
    }
    std::stable_sort(m_files.begin(), m_files.end(), [](const auto &a, const auto &b) {
        return a->size < b->size;
    });
    for (const auto &file : m_files) {
        file->firstChunk = m_chunks;
        file->chunks = (file->size + ModelStaging::chunkBytes - 1) / ModelStaging::chunkBytes;
        file->done.assign(size_t(file->chunks), false);
        m_chunks += file->chunks;
    }
    // One thread per processor: most of the time goes to the kernel handing out fresh pages, which
    // grows with the threads asking, while the runtime parses the headers on one more.
    const int threads = int(std::clamp<qint64>(QThread::idealThreadCount(), 1, std::max<qint64>(m_chunks, 1)));
    for (int i = 0; i < threads && m_chunks > 0; ++i)
        m_threads.emplace_back(&StagingRun::work, this);
}

void StagingRun::setUp(const QString &entry, const QDir &staging, const QByteArray &labelPrefix)
{
    auto file = std::make_unique<File>();
    file->entry = entry;
    const QString name = QFileInfo(entry).fileName();
    QFile source(entry);
    if (!source.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw FileSystemError(FileSystemError::Operation::readFile, entry, source.errorString());
    struct stat info {
    };
    if (::fstat(source.handle(), &info) != 0)
        throw FileSystemError(FileSystemError::Operation::readFile, entry, qt_error_string(errno));
    if (S_ISDIR(info.st_mode))
        throw FileSystemError(FileSystemError::Operation::readFile, entry, qt_error_string(EISDIR));
    file->size = info.st_size;
    file->counter = ModelDecryptor::initialCounter(QString::fromUtf8(labelPrefix) + QLatin1Char('/') + name);
    // A key the cipher refuses fails here, before anything is staged, also for an empty file.
    ModelDecryptor::applyKeystream(nullptr, nullptr, 0, m_key, file->counter);

    file->destination = staging.filePath(name);
    const QByteArray destinationPath = QFile::encodeName(file->destination);
    int target = createMemoryFile(name);
    file->inMemory = target >= 0;
    if (!file->inMemory) {
        const int error = errno;
        qCWarning(quorvinexEngines).nospace() << "No in-memory file for " << name << " (" << qt_error_string(error)
                                              << "): its decrypted bytes go to " << file->destination << " until the load ends";
        target = ::open(destinationPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (target < 0)
        throw FileSystemError(FileSystemError::Operation::writeFile, file->destination, DiskWrite::reason(errno));
    file->target = target;
    // Held from here on, so that removeStagingDirectory() closes it whatever happens next.
    {
        std::lock_guard held(g_heldMutex);
        g_held[m_stagingDirectory].files.push_back(target);
    }
    if (file->inMemory && ::fchmod(target, 0600) != 0)
        throw FileSystemError(FileSystemError::Operation::writeFile, file->destination, DiskWrite::reason(errno));
    // Sized up front, so that the chunks can land in any order.
    if (::ftruncate(target, file->size) != 0)
        throw FileSystemError(FileSystemError::Operation::writeFile, file->destination, DiskWrite::reason(errno));
    if (file->size > 0) {
        // Read through a mapping: the cipher then reads the file's cached pages directly.
        void *address = ::mmap(nullptr, size_t(file->size), PROT_READ, MAP_SHARED, source.handle(), 0);
        if (address == MAP_FAILED)
            throw FileSystemError(FileSystemError::Operation::readFile, entry, qt_error_string(errno));
        file->source = static_cast<const char *>(address);
        // The in-memory file is written through a mapping (it cannot run out of disk space, which
        // a mapping could only report by a signal); a file on disk by write() calls.
        if (file->inMemory) {
            address = ::mmap(nullptr, size_t(file->size), PROT_READ | PROT_WRITE, MAP_SHARED, target, 0);
            if (address == MAP_FAILED)
                throw FileSystemError(FileSystemError::Operation::writeFile, file->destination, DiskWrite::reason(errno));
            file->mapped = static_cast<char *>(address);
        }
    }
    // Named at once: the runtime may read the header while the rest arrives.
    if (file->inMemory) {
        const QByteArray link = "/proc/self/fd/" + QByteArray::number(target);
        if (::symlink(link.constData(), destinationPath.constData()) != 0)
            throw FileSystemError(FileSystemError::Operation::writeFile, file->destination, DiskWrite::reason(errno));
    }
    m_files.push_back(std::move(file));
}

void StagingRun::work()
{
    // Without a mapped target, each slice passes through a buffer small enough to stay in the
    // processor's cache on its way to write().
    constexpr qint64 sliceBytes = 256 * 1024;
    std::unique_ptr<char[]> buffer;
    for (qint64 index = m_next++; index < m_chunks && !m_stop; index = m_next++) {
        File &file = **std::prev(std::upper_bound(m_files.begin(), m_files.end(), index, [](qint64 value, const auto &candidate) {
            return value < candidate->firstChunk;
        }));
        const qint64 chunk = index - file.firstChunk;
        const qint64 chunkStart = chunk * ModelStaging::chunkBytes;
        const qint64 chunkLength = std::min(ModelStaging::chunkBytes, file.size - chunkStart);
        // A file that shrank under us reads as cut short.
        if (!populate(file.source + chunkStart, chunkLength, MADV_POPULATE_READ)) {
            fail(ChunkFailure{FileSystemError::Operation::readFile, errno == EFAULT ? EIO : errno, file.entry}, {});
            return;
        }
        if (file.mapped && !populate(file.mapped + chunkStart, chunkLength, MADV_POPULATE_WRITE)) {
            fail(ChunkFailure{FileSystemError::Operation::writeFile, errno == EFAULT ? ENOMEM : errno, file.destination}, {});
            return;
        }
        if (!file.mapped && !buffer)
            buffer.reset(new char[size_t(sliceBytes)]);
        for (qint64 offset = chunkStart; offset < chunkStart + chunkLength; offset += sliceBytes) {
            const qint64 length = std::min(sliceBytes, chunkStart + chunkLength - offset);
            char *out = file.mapped ? file.mapped + offset : buffer.get();
            try {
                ModelDecryptor::applyKeystream(file.source + offset, out, length, m_key, file.counter, offset);
            } catch (...) {
                fail(std::nullopt, std::current_exception());
                return;
            }
            for (qint64 done = file.mapped ? length : 0; done < length;) {
                const ssize_t count = ::pwrite(file.target, out + done, size_t(length - done), offset + done);
                if (count < 0 && errno == EINTR)
                    continue;
                if (count <= 0) {
                    fail(ChunkFailure{FileSystemError::Operation::writeFile, count < 0 ? errno : ENOSPC, file.destination}, {});
                    return;
                }
                done += count;
            }
        }
        // Done with these encrypted pages: they stay in the page cache, as after a read(), but no
        // longer count as this process's memory.
        (void)::madvise(const_cast<char *>(file.source + chunkStart), size_t(chunkLength), MADV_DONTNEED);
        // The decrypted pages stay in the in-memory file; only this mapping of them goes, so that
        // they are not mapped twice once the runtime maps the file.
        if (file.mapped)
            (void)::madvise(file.mapped + chunkStart, size_t(chunkLength), MADV_DONTNEED);
        file.written += chunkLength;
        addStagedBytes(chunkLength);
        {
            std::lock_guard lock(m_mutex);
            file.done[size_t(chunk)] = true;
            while (file.readyChunks < file.chunks && file.done[size_t(file.readyChunks)])
                ++file.readyChunks;
        }
        m_progress.notify_all();
    }
}

void StagingRun::fail(std::optional<ChunkFailure> problem, std::exception_ptr exception)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_failed) {
            m_failed = true;
            m_failure = std::move(problem);
            m_decryptFailure = exception;
        }
        m_stop = true;
    }
    m_progress.notify_all();
}

void StagingRun::stop()
{
    m_stop = true;
    join();
}

void StagingRun::join()
{
    for (std::thread &thread : m_threads) {
        if (thread.joinable())
            thread.join();
    }
}

bool StagingRun::waitForHeaders()
{
    std::unique_lock lock(m_mutex);
    for (const auto &file : m_files) {
        for (;;) {
            if (m_failed)
                return false;
            const qint64 ready = file->readyBytes();
            if (ready == file->size)
                break;
            // The arrived part is final: parse it again whenever it grew.
            if (file->headerBytes < 0 && file->mapped && ready > file->parsedBytes) {
                file->parsedBytes = ready;
                const qint64 end = ggufHeaderEnd(file->mapped, ready);
                if (end != 0)
                    file->headerBytes = end > 0 ? std::min(file->size, end + headerReadAhead) : file->size;
            }
            if (file->headerBytes >= 0 && ready >= file->headerBytes)
                break;
            m_progress.wait(lock);
        }
    }
    return true;
}

std::optional<bool> StagingRun::waitForFile(const QString &path)
{
    const QString wanted = QDir::cleanPath(path);
    for (const auto &file : m_files) {
        if (QDir::cleanPath(file->destination) != wanted)
            continue;
        std::unique_lock lock(m_mutex);
        m_progress.wait(lock, [&] {
            return m_failed || file->readyBytes() == file->size;
        });
        return !m_failed;
    }
    return std::nullopt;
}

void StagingRun::finish()
{
    join();
    qint64 written = 0;
    for (const auto &file : m_files)
        written += file->written.load();
    {
        std::lock_guard held(g_heldMutex);
        g_held[m_stagingDirectory].bytes += written;
    }
    if (m_decryptFailure)
        std::rethrow_exception(m_decryptFailure);
    if (m_failure) {
        if (m_failure->operation == FileSystemError::Operation::readFile)
            throw FileSystemError(FileSystemError::Operation::readFile, m_failure->path, qt_error_string(m_failure->error));
        throw FileSystemError(FileSystemError::Operation::writeFile, m_failure->path, DiskWrite::reason(m_failure->error));
    }
    for (const auto &file : m_files) {
        // Unmapped before the seal, which a writable mapping would refuse.
        if (file->mapped) {
            ::munmap(file->mapped, size_t(file->size));
            file->mapped = nullptr;
        }
        // Nothing changes the staged bytes from here on, nor can a shrink make the runtime's
        // mapping fault.
        if (file->inMemory && ::fcntl(file->target, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
            const int error = errno;
            qCWarning(quorvinexEngines).nospace()
                << "Could not seal the staged " << QFileInfo(file->destination).fileName() << ": " << qt_error_string(error);
        }
    }
    std::function<void(const QString &)> observer;
    {
        std::lock_guard lock(g_observerMutex);
        observer = g_stagedObserver;
    }
    if (observer)
        observer(m_stagingDirectory);
}

// The runs in progress, for the runtime's gate.
std::mutex g_runsMutex;
std::vector<std::shared_ptr<StagingRun>> g_runs;

bool awaitStagedFile(const QString &path)
{
    std::vector<std::shared_ptr<StagingRun>> runs;
    {
        std::lock_guard lock(g_runsMutex);
        runs = g_runs;
    }
    for (const auto &run : runs) {
        if (const std::optional<bool> ready = run->waitForFile(path))
            return *ready;
    }
    return true;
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
    std::optional<QByteArray> key = decodeBase64Strict(text.toLatin1());
    if (key && key->size() != modelKeySize) {
        // Else the decryption would refuse it with a bare status, or an empty key would seem to
        // decrypt into a file that is no model.
        qCWarning(quorvinexEngines) << "The installation's model key is invalid: it holds" << key->size() << "bytes, not" << modelKeySize;
        return std::nullopt;
    }
    return key;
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
    StagingRun(entries, stagingDirectory, key, labelPrefix).finish();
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

void ModelStaging::requireMemoryFor(const QStringList &files, const MemoryRoom &room)
{
    qint64 needed = 0;
    for (const QString &file : files)
        needed += QFileInfo(file).size();
    if (room.bytes < 0 || needed <= room.bytes)
        return;
    // Staged, the model lives in memory; past a limit the kernel would end the process without a word.
    const QLocale locale;
    throw ModelRuntimeError(QStringLiteral("Not enough memory to load the model: it needs %1, and %2 can be used (%3).")
                                .arg(locale.formattedDataSize(needed, 1, QLocale::DataSizeSIFormat),
                                     locale.formattedDataSize(room.bytes, 1, QLocale::DataSizeSIFormat),
                                     room.limitedByGroup ? QStringLiteral("the memory limit set for this program")
                                                         : QStringLiteral("what this computer has free")));
}

std::shared_ptr<ModelContainer> ModelStaging::stageAndLoad(const QString &prefix,
                                                           const QString &modelsDirectory,
                                                           const QByteArray &key,
                                                           const QString &labelPrefix,
                                                           const std::function<void(const QStringList &)> &afterListing,
                                                           const std::function<std::shared_ptr<ModelContainer>(const QString &)> &load)
{
    removeLeftoverStagingDirectories();
    static std::once_flag gateInstalled;
    std::call_once(gateInstalled, [] {
        LlamaBackend::setTensorDataGate(awaitStagedFile);
        // Decrypted weights end up in pages no flag of ours reaches (llama.cpp's mapping of the
        // staged file, mtmd's heap buffers), and a core dump would write them all to disk. As key
        // agents do, the process is not dumpable from its first load on.
        if (::prctl(PR_SET_DUMPABLE, 0) != 0)
            qCWarning(quorvinexEngines) << "Could not keep core dumps from holding the decrypted models:" << qt_error_string(errno);
    });
    // A folder that cannot be made leaves nothing to remove.
    const QString staging = createStagingDirectory(prefix);
    std::shared_ptr<ModelContainer> container;
    try {
        const QStringList entries = listEntries(modelsDirectory);
        if (afterListing)
            afterListing(entries);
        requireMemoryFor(entries);
        const auto run = std::make_shared<StagingRun>(entries, staging, key, labelPrefix);
        {
            std::lock_guard lock(g_runsMutex);
            g_runs.push_back(run);
        }
        const auto unregister = qScopeGuard([&run] {
            std::lock_guard lock(g_runsMutex);
            std::erase(g_runs, run);
        });
        // The runtime parses the headers while the tensor data is still arriving, and waits for
        // the data at its gate.
        std::exception_ptr loadFailure;
        if (run->waitForHeaders()) {
            try {
                container = load(staging);
            } catch (...) {
                loadFailure = std::current_exception();
            }
        }
        // A failed decryption explains a failed load: its error comes first.
        run->finish();
        if (loadFailure)
            std::rethrow_exception(loadFailure);
    } catch (...) {
        removeStagingDirectory(staging);
        throw;
    }
    removeStagingDirectory(staging);
    return container;
}
