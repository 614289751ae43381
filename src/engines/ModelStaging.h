#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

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

    // The completion marker's file name, skipped by decryptEntries().
    [[nodiscard]] static QString completionMarkerName();

    // For tests: called on the loading thread with the staging folder when decryptEntries() has
    // written every file, while the folder still exists. An empty function removes it.
    static void setStagedObserver(std::function<void(const QString &stagingDirectory)> observer);
};
