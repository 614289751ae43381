#pragma once

#include "engines/common/MemoryRoom.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class ModelContainer;

// The parts of a model load that both engines share: the model-file key and the decryption of a
// downloaded model folder into a staging folder (StagingFolder), from which the runtime reads it.
// Every function is synchronous and may run on any thread.
//
// Decrypted weights never reach a disk: each model file is decrypted into an anonymous in-memory
// file (MemoryFile) of this process, mode 0600, sealed against change once written, and linked
// from the staging folder. The runtime maps that file, so the model's pages in memory are the
// staged pages themselves, and they stay valid after the folder is removed and the file closed.
class ModelStaging
{
public:
    // The AES-256 key: standard Base64, strictly (white space, a wrong length or any other
    // character gives none), of exactly 32 bytes. An invalid key is logged, never its value.
    static constexpr qsizetype modelKeySize = 32;

    // Throws ModelRuntimeError, naming both figures, when the files together are larger than the
    // memory the process may still take.
    static void requireMemoryFor(const QStringList &files, const MemoryRoom &room = MemoryRoom::read());
    [[nodiscard]] static std::optional<QByteArray> decodeModelKey(const QString &text);

    // The full paths of every entry of `folder`, hidden ones included, in no promised order.
    // Throws FileSystemError.
    [[nodiscard]] static QStringList listEntries(const QString &folder);

    // For each entry but the completion marker: decrypts it with `key` under the label
    // `labelPrefix` + "/" + its file name into an in-memory file staged under the same name, in
    // chunks of `chunkBytes` on several threads, so that the encrypted file is never held whole.
    // Entries are not tested for being files: a folder fails at the read.
    // `stagingDirectory` is one that StagingFolder::create() made.
    // Throws FileSystemError or ModelDecryptorError at the first failure; the caller removes the folder.
    static void
    decryptEntries(const QStringList &entries, const QString &stagingDirectory, const QByteArray &key, const QString &labelPrefix);

    // The size of the pieces decryptEntries() reads, decrypts and writes.
    static constexpr qint64 chunkBytes = qint64(4) << 20;

    // The staged part of a load, in order: removes leftover staging folders, makes a staging
    // folder named with `prefix`, lists `modelsDirectory`, calls `afterListing` (when given) with
    // the entries, decrypts them into the folder and returns the container that `load` makes from
    // it. `load` starts once every file's header has arrived, while the rest is still decrypted:
    // the runtime waits at its tensor-data gate (LoadedModels) for each file to be whole. The
    // folder is removed whatever the outcome, before this returns or throws. Throws
    // FileSystemError or ModelDecryptorError (which win over a failure of the load they caused),
    // or what `load` throws.
    [[nodiscard]] static std::shared_ptr<ModelContainer>
    stageAndLoad(const QString &prefix,
                 const QString &modelsDirectory,
                 const QByteArray &key,
                 const QString &labelPrefix,
                 const std::function<void(const QStringList &entries)> &afterListing,
                 const std::function<std::shared_ptr<ModelContainer>(const QString &stagingDirectory)> &load);

    // For tests: called on the loading thread with the staging folder when decryptEntries() has
    // written every file, while the folder still exists. An empty function removes it.
    static void setStagedObserver(std::function<void(const QString &stagingDirectory)> observer);
};
