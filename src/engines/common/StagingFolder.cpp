#include "engines/common/StagingFolder.h"

#include "engines/common/EnginesLog.h"
#include "engines/common/FileSystemError.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QUuid>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

namespace
{

// What this process holds for one of its staging folders: the lock that marks it live and the
// in-memory files its links name. Closed when the folder is removed.
struct HeldFolder {
    int lock = -1;
    std::vector<int> files;
    qint64 bytes = 0;
};

// Every load of the process stages through the same table, so that the counters see them all. The
// counters are read without the lock: the benchmark samples them while chunks arrive.
struct Held {
    std::mutex mutex;
    QHash<QString, HeldFolder> folders;
    std::atomic<qint64> stagedBytes{0};
    std::atomic<qint64> peakStagedBytes{0};
};

Held &held()
{
    static Held instance;
    return instance;
}

void closeDescriptor(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

// A staging folder's name: one of the engines' prefixes ("Quorvinex…Staging-") and an upper-case UUID.
const QRegularExpression &stagingName()
{
    static const QRegularExpression pattern(
        QStringLiteral("^Quorvinex[A-Za-z]*Staging-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    return pattern;
}

} // namespace

QString StagingFolder::create(const QString &prefix)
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
    Held &state = held();
    std::lock_guard guard(state.mutex);
    state.folders.insert(path, HeldFolder{lock, {}, 0});
    return path;
}

void StagingFolder::remove(const QString &path)
{
    if (path.isEmpty())
        return;
    if (!QDir(path).removeRecursively())
        qCWarning(quorvinexEngines) << "Could not remove the staging folder" << path << "(the next load tries again)";
    Held &state = held();
    HeldFolder folder;
    {
        std::lock_guard guard(state.mutex);
        folder = state.folders.take(path);
    }
    for (const int file : folder.files)
        closeDescriptor(file);
    state.stagedBytes -= folder.bytes;
    // Unlocked only once gone, so no cleaner ever takes a live folder for a leftover.
    closeDescriptor(folder.lock);
}

void StagingFolder::removeLeftovers()
{
    const QString temporary = QDir::tempPath();
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(QFile::encodeName(temporary).constData()), closedir);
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

void StagingFolder::holdFile(const QString &path, int file)
{
    Held &state = held();
    std::lock_guard guard(state.mutex);
    state.folders[path].files.push_back(file);
}

void StagingFolder::addStagedBytes(const QString &path, qint64 bytes)
{
    Held &state = held();
    {
        std::lock_guard guard(state.mutex);
        state.folders[path].bytes += bytes;
    }
    const qint64 now = state.stagedBytes.fetch_add(bytes) + bytes;
    qint64 peak = state.peakStagedBytes.load();
    while (now > peak && !state.peakStagedBytes.compare_exchange_weak(peak, now)) { }
}

qint64 StagingFolder::stagedBytes()
{
    return held().stagedBytes.load();
}

qint64 StagingFolder::peakStagedBytes()
{
    return held().peakStagedBytes.load();
}

void StagingFolder::resetPeakStagedBytes()
{
    held().peakStagedBytes = held().stagedBytes.load();
}
