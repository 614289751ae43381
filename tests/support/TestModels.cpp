/*
 * Locates the test models through paths and names fixed at build time, and puts them where a test
 * needs them. The install functions copy encrypted models into a models directory, optionally with
 * a completion marker. The serve functions publish the same files and a manifest on a test
 * service. Both read whole files into memory through readFile().
 */
#include "TestModels.h"

#include "TestModelFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

using namespace Qt::Literals::StringLiterals;

namespace TestModels
{

QString keyBase64()
{
    return QStringLiteral(QUORVINEX_TEST_MODEL_KEY);
}

QByteArray key()
{
    return QByteArray::fromBase64(keyBase64().toLatin1());
}

QString textModelName()
{
    return QStringLiteral(QUORVINEX_TEST_TEXT_MODEL_NAME);
}

static QString modelsDir()
{
    return QStringLiteral(QUORVINEX_TEST_MODELS_DIR);
}

QString textModelPath()
{
    return modelsDir() + u"/text/"_s + textModelName();
}

// Shares its file name with the plain model; only the folder tells the two apart.
QString encryptedTextModelPath()
{
    return modelsDir() + u"/text-encrypted/"_s + textModelName();
}

QString benchModelPath()
{
    return modelsDir() + u"/bench/"_s + textModelName();
}

QString encryptedBenchModelPath()
{
    return modelsDir() + u"/bench-encrypted/"_s + textModelName();
}

QString gemma4VocabularyPath()
{
    return QStringLiteral(QUORVINEX_LLAMA_VOCAB_DIR) + u"/ggml-vocab-gemma-4.gguf"_s;
}

// A file that can't be opened and an empty one both give an empty array, which the install
// functions treat as failure.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    // Creates the parent folders first, since QFile does not; if that fails, the open below fails
    // too and the result is false.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

bool installEncryptedTextModel(const QString &modelsDirectory, bool withMarker)
{
    const QByteArray model = readFile(encryptedTextModelPath());
    if (model.isEmpty() || !writeFile(QDir(modelsDirectory).filePath(textModelName()), model))
        return false;
    // The marker is an empty file written after the model, so a copy that fails leaves no new
    // marker behind.
    return !withMarker || writeFile(QDir(modelsDirectory).filePath(u".download_complete"_s), {});
}

void serveModel(TestService &service, const QUrl &manifestURL, const QString &cdnPrefix, const QList<std::pair<QString, QByteArray>> &files)
{
    QList<TestModelFiles::ListedFile> listed;
    for (const auto &[name, bytes] : files) {
        // The size listed is that of the bytes served, so the manifest and the route agree.
        listed.append({name, bytes.size()});
        service.route("GET", u"/cdn/"_s + cdnPrefix + u"/"_s + name, TestModelFiles::serve(bytes));
    }
    // The base URL uses the same prefix as the routes above: base URL, slash and file name lead to
    // the registered path.
    const QJsonObject manifest = TestModelFiles::manifest(service.publicOrigin().toString() + u"/cdn/"_s + cdnPrefix, listed);
    service.route("GET", manifestURL.path(), [manifest](const TestService::Request &) {
        return TestService::Reply::json(200, manifest);
    });
}

void serveTextModel(TestService &service, const QUrl &manifestURL)
{
    serveModel(service, manifestURL, u"base"_s, {{textModelName(), readFile(encryptedTextModelPath())}});
}

// The order matters: the path functions below take the model from index 0 and the projector from
// index 1.
QStringList visionModelNames()
{
    return {QStringLiteral(QUORVINEX_TEST_VISION_MODEL_NAME), QStringLiteral(QUORVINEX_TEST_VISION_PROJECTOR_NAME)};
}

QString visionModelPath()
{
    return modelsDir() + u"/vision/"_s + visionModelNames().at(0);
}

QString visionProjectorPath()
{
    return modelsDir() + u"/vision/"_s + visionModelNames().at(1);
}

QString encryptedVisionModelDirectory()
{
    return modelsDir() + u"/vision-encrypted"_s;
}

bool installEncryptedVisionModel(const QString &modelsDirectory, bool withMarker)
{
    for (const QString &name : visionModelNames()) {
        const QByteArray file = readFile(QDir(encryptedVisionModelDirectory()).filePath(name));
        // Stops at the first file that fails; one copied before it stays in the directory, without
        // a new marker.
        if (file.isEmpty() || !writeFile(QDir(modelsDirectory).filePath(name), file))
            return false;
    }
    return !withMarker || writeFile(QDir(modelsDirectory).filePath(u".download_complete"_s), {});
}

void serveVisionModel(TestService &service, const QUrl &manifestURL)
{
    QList<std::pair<QString, QByteArray>> files;
    for (const QString &name : visionModelNames())
        files.append({name, readFile(QDir(encryptedVisionModelDirectory()).filePath(name))});
    serveModel(service, manifestURL, u"vision"_s, files);
}

} // namespace TestModels
