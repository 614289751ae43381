#pragma once

#include "engines/common/ModelEngine.h"
#include "engines/interfaces/LoadableVisionEngine.h"
#include "engines/runtime/GenerateParameters.h"
#include "engines/runtime/UserInput.h"

// The vision engine: loads the Eye model (a language model with its vision projector) from its
// download manager's encrypted folder on demand and reads the text in images with it. One shared
// instance, created on first use; main thread only. Its load fails with EngineError,
// FileSystemError, ModelDecryptorError or ModelRuntimeError. Every step prints a "DEBUG[Vision]"
// line on standard output.
class MacVisionEngine : public ModelEngine, public LoadableVisionEngine
{
    Q_OBJECT

public:
    // Prefix of the staging folder's name in the temporary folder, followed by a new UUID.
    static const QString stagingPrefix;
    // The runtime's limits set before the container load: idle buffers first, then all memory.
    static constexpr qint64 cacheLimitBytes = 3'000'000'000;
    static constexpr qint64 memoryLimitBytes = cacheLimitBytes + 500'000'000;
    // The pixel budget's lower end; the request gives the upper one.
    static constexpr qint64 minimumPixels = 752'640;

    [[nodiscard]] static MacVisionEngine &shared();

    // The text in the image, trimmed and cut before a repetition loop. Throws EngineError
    // (invalidImage before any load, notLoaded), the load's error or the runtime's.
    QCoro::Task<QString> ocr(QByteArray imageData, QString instruction, qint64 maxTokens, qint64 maxPixels) override;

    // The text cut before its first run of at least `minRepeats` back-to-back copies of a phrase
    // of `maxPhraseWords` down to `minPhraseWords` words (words are split at every space, empty
    // ones kept; longer phrases first, then the earliest start), trimmed; unchanged when there is
    // no such run. Prints a detection line when it cuts.
    [[nodiscard]] static QString truncateRepetitionLoop(const QString &text, int minPhraseWords, int maxPhraseWords, int minRepeats);
    // The fixed sampling and generation settings of every OCR request.
    [[nodiscard]] static GenerateParameters visionGenerateParameters(qint64 maxTokens);
    // The request the model reads: one user message (the image, then the instruction) and the
    // pixel budget from minimumPixels to maxPixels.
    [[nodiscard]] static UserInput ocrInput(UserInput::Image image, const QString &instruction, qint64 maxPixels);

protected:
    // The application uses shared(); tests make fresh engines through a subclass.
    MacVisionEngine();
};
