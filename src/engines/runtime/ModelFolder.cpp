/*
 * Sorts the GGUF files of one folder into a language model and a vision projector. A first pass
 * keeps the files that begin with the magic; a second gives each its role by the architecture in
 * its metadata. In either role the first file in name order wins and later ones are ignored.
 */
#include "engines/runtime/ModelFolder.h"

#include "engines/common/EnginesLog.h"
#include "engines/runtime/LoadedModels.h"
#include "engines/runtime/ModelRuntimeError.h"

#include <QDir>
#include <QFileInfo>

namespace
{

// Empty when the key is absent or not a string, and scan() then takes the file for a language
// model. An unreadable header throws instead, which ends the whole scan.
QString architectureOf(const QString &path)
{
    const GgufContextPtr context = LoadedModels::readMetadata(path, QStringLiteral("“%1” is not a readable GGUF model file."));
    const int64_t key = gguf_find_key(context.get(), "general.architecture");
    // The type is checked first, as gguf_get_val_str() aborts on a value that is not a string.
    if (key < 0 || gguf_get_kv_type(context.get(), key) != GGUF_TYPE_STRING)
        return {};
    return QString::fromUtf8(gguf_get_val_str(context.get(), key));
}

} // namespace

ModelFolder ModelFolder::scan(const QString &directory)
{
    const QDir dir(directory);
    if (!dir.exists())
        throw ModelRuntimeError(QStringLiteral("The model folder “%1” does not exist.").arg(QFileInfo(directory).fileName()));
    // Files are recognised by the GGUF magic, not by their names, which the service chooses.
    QStringList files;
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            qCWarning(quorvinexEngines).nospace() << "Could not read " << file.fileName() << " of the model: " << file.errorString();
            continue;
        }
        // A file shorter than four bytes yields a shorter array and so does not match.
        if (file.read(4) == QByteArrayLiteral("GGUF"))
            files.append(name);
    }
    ModelFolder folder;
    for (const QString &name : files) {
        const QString path = dir.filePath(name);
        // One file needs no look inside; the runtime's load reports a bad one.
        const QString architecture = files.size() == 1 ? QString() : architectureOf(path);
        if (architecture == QLatin1String("clip")) {
            if (folder.projectorPath.isEmpty())
                folder.projectorPath = path;
        } else if (folder.languageModelPath.isEmpty()) {
            folder.languageModelPath = path;
        }
    }
    // Reached without any GGUF file, or with several that are all projectors.
    if (folder.languageModelPath.isEmpty())
        throw ModelRuntimeError(QStringLiteral("The folder “%1” holds no model file (GGUF).").arg(QFileInfo(directory).fileName()));
    return folder;
}
