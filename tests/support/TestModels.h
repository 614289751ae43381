#pragma once

#include "TestService.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

// The tiny generated models of the build (tools/testmodel) and what tests do with them: put them
// where a download manager finds them, or serve them from the local service with a manifest, the
// way the real service serves the encrypted files.
namespace TestModels
{

// The model-file key the test models are encrypted with (Base64, and its bytes).
[[nodiscard]] QString keyBase64();
[[nodiscard]] QByteArray key();

// File name of the text model (the same in every folder below).
[[nodiscard]] QString textModelName();
// The plain text model, context 256: a chat ends within a few hundred tokens.
[[nodiscard]] QString textModelPath();
// The same file encrypted under "base/<name>".
[[nodiscard]] QString encryptedTextModelPath();
// Context 2048, for long prompts and benchmarks; plain and encrypted.
[[nodiscard]] QString benchModelPath();
[[nodiscard]] QString encryptedBenchModelPath();
// llama.cpp's Gemma 4 vocabulary (a vocabulary-only GGUF with the turn and channel markers).
[[nodiscard]] QString gemma4VocabularyPath();

[[nodiscard]] QByteArray readFile(const QString &path);
bool writeFile(const QString &path, const QByteArray &data);

// Copies the encrypted text model into `modelsDirectory` (made if needed) and, when asked, writes
// the completion marker, as a finished download leaves them.
bool installEncryptedTextModel(const QString &modelsDirectory, bool withMarker = true);

// Routes the manifest at `manifestURL`'s path and each file under "/cdn/<prefix>/<name>" on the
// service, listed at its public origin; `files` are (name, bytes as served).
void serveModel(TestService &service,
                const QUrl &manifestURL,
                const QString &cdnPrefix,
                const QList<std::pair<QString, QByteArray>> &files);
// serveModel() with the encrypted text model.
void serveTextModel(TestService &service, const QUrl &manifestURL);

// The vision model: a language model and its projector (file names in that order), plain and
// encrypted under "vision/<name>".
[[nodiscard]] QStringList visionModelNames();
[[nodiscard]] QString visionModelPath();
[[nodiscard]] QString visionProjectorPath();
[[nodiscard]] QString encryptedVisionModelDirectory();
// Copies both encrypted vision files into `modelsDirectory`, with the marker when asked.
bool installEncryptedVisionModel(const QString &modelsDirectory, bool withMarker = true);
// serveModel() with both encrypted vision files under "/cdn/vision".
void serveVisionModel(TestService &service, const QUrl &manifestURL);

} // namespace TestModels
