#include "engines/common/StagingRun.h"

#include "engines/common/EnginesLog.h"
#include "engines/common/GgufHeader.h"
#include "engines/common/MemoryFile.h"
#include "engines/common/ModelStaging.h"
#include "engines/common/StagingFolder.h"
#include "models/DiskWrite.h"
#include "models/ModelDecryptor.h"
#include "models/ModelFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace
{

// Faults a whole range in with one call instead of a trap per page: most of a staging's time is
// the kernel handing out fresh pages. False with errno set when the range cannot be backed (a
// source that shrank, a target out of memory); kernels before 5.14 know no such advice, and their
// pages then come one fault at a time.
bool populate(const char *address, qint64 length, int advice)
{
    return ::madvise(const_cast<char *>(address), size_t(length), advice) == 0 || errno == EINVAL;
}

// A loader reads its header through a buffer, a little past the header's end.
constexpr qint64 headerReadAhead = 64 * 1024;

// The listed runs and the tests' observer: one set for every load of the process.
struct Runs {
    std::mutex mutex;
    std::vector<std::shared_ptr<StagingRun>> listed;
    std::function<void(const QString &)> stagedObserver;
};

Runs &runs()
{
    static Runs instance;
    return instance;
}

} // namespace

struct StagingRun::File {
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

StagingRun::StagingRun(const QStringList &entries, const QString &stagingDirectory, const QByteArray &key, const QString &labelPrefix)
    : m_stagingDirectory(stagingDirectory)
    , m_key(key)
{
    const QDir staging(stagingDirectory);
    for (const QString &entry : entries) {
        if (QFileInfo(entry).fileName() != ModelFiles::completionMarker)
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
    for (int i = 0; i < threads && m_chunks > 0; ++i) {
        try {
            m_threads.emplace_back(&StagingRun::work, this);
        } catch (const std::system_error &) {
            // Under a thread or address-space limit the workers that could be made do it all.
            if (m_threads.empty())
                throw;
            break;
        }
    }
}

StagingRun::~StagingRun()
{
    stop();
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
    int target = MemoryFile::create(name);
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
    // Held from here on, so that StagingFolder::remove() closes it whatever happens next.
    StagingFolder::holdFile(m_stagingDirectory, target);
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
        if (!file.mapped && !buffer) {
            buffer.reset(new (std::nothrow) char[size_t(sliceBytes)]);
            if (!buffer) {
                fail(ChunkFailure{FileSystemError::Operation::writeFile, ENOMEM, file.destination}, {});
                return;
            }
        }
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
        StagingFolder::addStagedBytes(m_stagingDirectory, chunkLength);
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
            m_decryptFailure = std::move(exception);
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
        if (file->inMemory && !MemoryFile::seal(file->target)) {
            const int error = errno;
            qCWarning(quorvinexEngines).nospace()
                << "Could not seal the staged " << QFileInfo(file->destination).fileName() << ": " << qt_error_string(error);
        }
    }
    std::function<void(const QString &)> observer;
    {
        Runs &state = runs();
        std::lock_guard lock(state.mutex);
        observer = state.stagedObserver;
    }
    if (observer)
        observer(m_stagingDirectory);
}

StagingRun::Listing::Listing(std::shared_ptr<StagingRun> run)
    : m_run(std::move(run))
{
    Runs &state = runs();
    std::lock_guard lock(state.mutex);
    state.listed.push_back(m_run);
}

StagingRun::Listing::~Listing()
{
    Runs &state = runs();
    std::lock_guard lock(state.mutex);
    std::erase(state.listed, m_run);
}

bool StagingRun::awaitStagedFile(const QString &path)
{
    std::vector<std::shared_ptr<StagingRun>> listed;
    {
        Runs &state = runs();
        std::lock_guard lock(state.mutex);
        listed = state.listed;
    }
    for (const auto &run : listed) {
        if (const std::optional<bool> ready = run->waitForFile(path))
            return *ready;
    }
    return true;
}

void StagingRun::setStagedObserver(std::function<void(const QString &)> observer)
{
    Runs &state = runs();
    std::lock_guard lock(state.mutex);
    state.stagedObserver = std::move(observer);
}
