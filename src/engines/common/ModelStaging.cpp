#include "engines/common/ModelStaging.h"

#include "engines/common/EnginesLog.h"
#include "engines/common/FileSystemError.h"
#include "engines/common/StagingFolder.h"
#include "engines/common/StagingRun.h"
#include "engines/runtime/LoadedModels.h"
#include "engines/runtime/ModelRuntimeError.h"
#include "service/StrictBase64.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <dirent.h>
#include <sys/prctl.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace
{

// The memory check's refusal: what the model needs, and what can be used under which limit. A
// load that ran out anyway needs more than the room it was given.
ModelRuntimeError notEnoughMemory(qint64 needed, qint64 room, const QString &limit)
{
    const QLocale locale;
    const auto size = [&locale](qint64 bytes) {
        return locale.formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
    };
    if (needed > room)
        return ModelRuntimeError(QStringLiteral("Not enough memory to load the model: it needs %1, and %2 can be used (%3).")
                                     .arg(size(needed), size(room), limit));
    return ModelRuntimeError(
        QStringLiteral("Not enough memory to load the model: it needs more than the %1 that can be used (%2).").arg(size(room), limit));
}

QString memoryLimitName(const MemoryRoom &room)
{
    return room.limitedByGroup ? QStringLiteral("the memory limit set for this program") : QStringLiteral("what this computer has free");
}

qint64 totalSize(const QStringList &files)
{
    qint64 bytes = 0;
    for (const QString &file : files)
        bytes += QFileInfo(file).size();
    return bytes;
}

// Address space a load maps per byte of model: the staging maps each file twice while it
// decrypts it (the encrypted file and the in-memory one), and the runtime maps the staged file
// once more before the staging has ended.
constexpr qint64 addressSpacePerModelByte = 3;

// Whether a load failed for want of memory or address space: a refused mapping or allocation,
// in our own words or the runtime's, or a thread that could not be made.
bool ranOutOfMemory(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc &) {
        return true;
    } catch (const std::system_error &error) {
        return error.code() == std::errc::not_enough_memory || error.code() == std::errc::resource_unavailable_try_again;
    } catch (const std::exception &error) {
        const QString text = QString::fromUtf8(error.what());
        return text.contains(qt_error_string(ENOMEM)) || text.contains(QLatin1StringView("mmap failed"))
            || text.contains(QLatin1StringView("bad_alloc")) || text.contains(QLatin1StringView("to allocate"), Qt::CaseInsensitive);
    } catch (...) {
        return false;
    }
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

QStringList ModelStaging::listEntries(const QString &folder)
{
    // readdir rather than QDir: a folder that cannot be listed must fail with the system's reason.
    errno = 0;
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(QFile::encodeName(folder).constData()), closedir);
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
    StagingRun::setStagedObserver(std::move(observer));
}

void ModelStaging::requireMemoryFor(const QStringList &files, const MemoryRoom &room)
{
    const qint64 needed = totalSize(files);
    // Staged, the model lives in memory; past a limit the kernel would end the process without a word.
    if (room.bytes >= 0 && needed > room.bytes)
        throw notEnoughMemory(needed, room.bytes, memoryLimitName(room));
    // Past an address-space limit, mappings and allocations fail wherever they happen to be.
    if (room.addressSpaceBytes >= 0 && needed * addressSpacePerModelByte > room.addressSpaceBytes)
        throw notEnoughMemory(needed * addressSpacePerModelByte,
                              room.addressSpaceBytes,
                              QStringLiteral("the address-space limit set for this program"));
}

std::shared_ptr<ModelContainer> ModelStaging::stageAndLoad(const QString &prefix,
                                                           const QString &modelsDirectory,
                                                           const QByteArray &key,
                                                           const QString &labelPrefix,
                                                           const std::function<void(const QStringList &)> &afterListing,
                                                           const std::function<std::shared_ptr<ModelContainer>(const QString &)> &load)
{
    StagingFolder::removeLeftovers();
    static std::once_flag gateInstalled;
    std::call_once(gateInstalled, [] {
        LoadedModels::setTensorDataGate(StagingRun::awaitStagedFile);
        // Decrypted weights end up in pages no flag of ours reaches (llama.cpp's mapping of the
        // staged file, mtmd's heap buffers), and a core dump would write them all to disk. As key
        // agents do, the process is not dumpable from its first load on.
        if (::prctl(PR_SET_DUMPABLE, 0) != 0)
            qCWarning(quorvinexEngines) << "Could not keep core dumps from holding the decrypted models:" << qt_error_string(errno);
    });
    // A folder that cannot be made leaves nothing to remove.
    const QString staging = StagingFolder::create(prefix);
    std::shared_ptr<ModelContainer> container;
    const MemoryRoom room = MemoryRoom::read();
    QStringList entries;
    try {
        entries = listEntries(modelsDirectory);
        if (afterListing)
            afterListing(entries);
        requireMemoryFor(entries, room);
        const auto run = std::make_shared<StagingRun>(entries, staging, key, labelPrefix);
        const StagingRun::Listing listing(run);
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
        StagingFolder::remove(staging);
        // Told as the memory check tells it, rather than as the mapping or file that failed.
        if (ranOutOfMemory(std::current_exception())) {
            if (room.addressSpaceBytes >= 0)
                throw notEnoughMemory(totalSize(entries) * addressSpacePerModelByte,
                                      room.addressSpaceBytes,
                                      QStringLiteral("the address-space limit set for this program"));
            if (room.bytes >= 0)
                throw notEnoughMemory(totalSize(entries), room.bytes, memoryLimitName(room));
        }
        throw;
    }
    StagingFolder::remove(staging);
    return container;
}
