#pragma once

#include "GenerateParameters.h"
#include "LoadableEngine.h"
#include "ModelDownloadManager.h"
#include "ModelLoadState.h"
#include "OCREngine.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QPromise>

#include <memory>
#include <optional>

class ModelContainer;

// The vision engine: loads the Eye model (a language model with its vision projector) from its
// download manager's encrypted folder on demand and reads the text in images with it. One shared
// instance, created on first use; main thread only. Every step prints a "DEBUG[Vision]" line on
// standard output.
class MacVisionEngine : public QObject, public OCREngine, public LoadableEngine
{
    Q_OBJECT
    /// Where the model's load stands; the dashboard shows it.
    Q_PROPERTY(ModelLoadState loadState READ loadState NOTIFY loadStateChanged)

public:
    // Prefix of the staging folder's name in the temporary folder, followed by a new UUID.
    static const QString stagingPrefix;
    // The runtime's limits set before the container load: idle buffers first, then all memory.
    static constexpr qint64 cacheLimitBytes = 3'000'000'000;
    static constexpr qint64 memoryLimitBytes = cacheLimitBytes + 500'000'000;
    // The pixel budget's lower end; the request gives the upper one.
    static constexpr qint64 minimumPixels = 752'640;

    [[nodiscard]] static MacVisionEngine &shared();

    // Weak link, set once by the root state.
    void setDownloadManager(ModelDownloadManager *manager) override;
    [[nodiscard]] ModelDownloadManager *downloadManager() const { return m_downloadManager; }

    [[nodiscard]] ModelLoadState loadState() const { return m_loadState; }
    // The loaded model; none until the first successful load, then never replaced.
    [[nodiscard]] std::shared_ptr<ModelContainer> modelContainer() const { return m_modelContainer; }

    // Returns at once when loaded; otherwise joins the load in flight or starts one. Throws
    // MacVisionEngineError, FileSystemError, ModelDecryptorError or ModelRuntimeError.
    QCoro::Task<> loadIfNeeded() override;

    // The text in the image, trimmed and cut before a repetition loop. Throws
    // MacVisionEngineError (invalidImage before any load, notLoaded), the load's error or the
    // runtime's.
    QCoro::Task<QString> ocr(QByteArray imageData, QString instruction, qint64 maxTokens, qint64 maxPixels) override;

    // The text cut before its first run of at least `minRepeats` back-to-back copies of a phrase
    // of `maxPhraseWords` down to `minPhraseWords` words (words are split at every space, empty
    // ones kept; longer phrases first, then the earliest start), trimmed; unchanged when there is
    // no such run. Prints a detection line when it cuts.
    [[nodiscard]] static QString truncateRepetitionLoop(const QString &text, int minPhraseWords, int maxPhraseWords, int minRepeats);
    // The fixed sampling and generation settings of every OCR request.
    [[nodiscard]] static GenerateParameters visionGenerateParameters(qint64 maxTokens);
    // Removes a folder with everything in it; failures are ignored.
    static void removeStagingDirectory(const QString &path);

Q_SIGNALS:
    void loadStateChanged(const ModelLoadState &state);

protected:
    // The application uses shared(); tests make fresh engines through a subclass.
    MacVisionEngine();

private:
    QCoro::Task<> runLoad(std::shared_ptr<QPromise<void>> promise);
    QCoro::Task<> performLoad();
    void setLoadState(const ModelLoadState &state);

    QPointer<ModelDownloadManager> m_downloadManager;
    std::shared_ptr<ModelContainer> m_modelContainer;
    ModelLoadState m_loadState = ModelLoadState::idle();
    // Present only while a load runs; every caller that arrives meanwhile awaits it.
    std::optional<QFuture<void>> m_loadTask;
};
