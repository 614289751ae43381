#include "engines/common/ModelStaging.h"

#include "engines/common/EnginesLog.h"
#include "engines/common/FileSystemError.h"
#include "engines/common/StagingFolder.h"
#include "engines/common/StagingRun.h"
#include "engines/runtime/LlamaBackend.h"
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
    StagingFolder::removeLeftovers();
    static std::once_flag gateInstalled;
    std::call_once(gateInstalled, [] {
        LlamaBackend::setTensorDataGate(StagingRun::awaitStagedFile);
        // Decrypted weights end up in pages no flag of ours reaches (llama.cpp's mapping of the
        // staged file, mtmd's heap buffers), and a core dump would write them all to disk. As key
        // agents do, the process is not dumpable from its first load on.
        if (::prctl(PR_SET_DUMPABLE, 0) != 0)
            qCWarning(quorvinexEngines) << "Could not keep core dumps from holding the decrypted models:" << qt_error_string(errno);
    });
    // A folder that cannot be made leaves nothing to remove.
    const QString staging = StagingFolder::create(prefix);
    std::shared_ptr<ModelContainer> container;
    try {
        const QStringList entries = listEntries(modelsDirectory);
        if (afterListing)
            afterListing(entries);
        requireMemoryFor(entries);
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
        throw;
    }
    StagingFolder::remove(staging);
    return container;
}
