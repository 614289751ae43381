#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class ModelContainer;

// The parts of a model load that both engines share: the model-file key, the staging folder that
// holds the decrypted model only while the runtime reads it, and the decryption of a downloaded
// model folder into it. Every function is synchronous and may run on any thread.
//
// The staging folder holds decrypted models, so it is made readable by its owner only (0700) and
// each staged file is 0600.
class ModelStaging
{
public:
    // Standard Base64, strictly: white space, a wrong length or any other character gives none.
    // The number of decoded bytes is not checked.
    [[nodiscard]] static std::optional<QByteArray> decodeModelKey(const QString &text);

    // Makes "<temporary folder>/<prefix><UUID>" (upper-case UUID), mode 0700, and returns its path.
    // Throws FileSystemError (nothing is left behind).
    [[nodiscard]] static QString createStagingDirectory(const QString &prefix);

    // The full paths of every entry of `folder`, hidden ones included, in no promised order.
    // Throws FileSystemError.
    [[nodiscard]] static QStringList listEntries(const QString &folder);

    // For each entry but the completion marker, in order: reads it whole, decrypts it with `key` under
    // the label `labelPrefix` + "/" + its file name, and writes it into `stagingDirectory` under the
    // same name (mode 0600). Entries are not tested for being files: a folder fails at the read.
    // Throws FileSystemError or ModelDecryptorError at the first failure; the caller removes the folder.
    static void decryptEntries(const QStringList &entries, const QString &stagingDirectory, const QByteArray &key,
                               const QString &labelPrefix);

    // Removes the folder with everything in it; any failure is ignored.
    static void removeStagingDirectory(const QString &path);

    // The staged part of a load, in order: makes a staging folder named with `prefix`, lists
    // `modelsDirectory`, calls `afterListing` (when given) with the entries, decrypts them into the
    // folder and returns the container that `load` makes from it. The folder is removed whatever
    // the outcome, before this returns or throws, so that quitting during a load never leaves the
    // decrypted model behind. Throws FileSystemError, ModelDecryptorError or what `load` throws.
    [[nodiscard]] static std::shared_ptr<ModelContainer>
    stageAndLoad(const QString &prefix, const QString &modelsDirectory, const QByteArray &key, const QString &labelPrefix,
                 const std::function<void(const QStringList &entries)> &afterListing,
                 const std::function<std::shared_ptr<ModelContainer>(const QString &stagingDirectory)> &load);

    // For tests: called on the loading thread with the staging folder when decryptEntries() has
    // written every file, while the folder still exists. An empty function removes it.
    static void setStagedObserver(std::function<void(const QString &stagingDirectory)> observer);
};
