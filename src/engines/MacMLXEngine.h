#pragma once

#include "GenerateParameters.h"
#include "InferenceEngine.h"
#include "LoadableEngine.h"
#include "ModelDownloadManager.h"
#include "ModelLoadState.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QPromise>

#include <memory>
#include <optional>

class ModelContainer;

// The text engine: loads the Base model from its download manager's encrypted folder on demand
// and answers chat prompts with it. One shared instance, created on first use; main thread only.
class MacMLXEngine : public QObject, public InferenceEngine, public LoadableEngine
{
    Q_OBJECT
    /// Where the model's load stands; the dashboard shows it.
    Q_PROPERTY(ModelLoadState loadState READ loadState NOTIFY loadStateChanged)

public:
    // Prefix of the staging folder's name in the temporary folder, followed by a new UUID.
    static const QString stagingPrefix;
    // The marker with which the model ends its reasoning channel; the answer follows it.
    static const QString channelCloseMarker;
    // Memory allowed to the runtime while this engine's model loads and runs.
    static constexpr qint64 memoryLimitBytes = 2'000'000'000;

    [[nodiscard]] static MacMLXEngine &shared();

    // Weak link, set once by the root state.
    void setDownloadManager(ModelDownloadManager *manager) override;
    [[nodiscard]] ModelDownloadManager *downloadManager() const { return m_downloadManager; }

    [[nodiscard]] ModelLoadState loadState() const { return m_loadState; }
    // The loaded model; none until the first successful load, then never replaced.
    [[nodiscard]] std::shared_ptr<ModelContainer> modelContainer() const { return m_modelContainer; }
    [[nodiscard]] bool isModelLoaded() const override { return m_modelContainer != nullptr; }

    // Returns at once when loaded; otherwise joins the load in flight or starts one. Throws
    // MacMLXEngineError, FileSystemError, ModelDecryptorError or ModelRuntimeError.
    QCoro::Task<> loadIfNeeded() override;

    QCoro::Task<ChatAnswer> chat(QString system, QString user, QList<HistoryTurn> history) override;

    [[nodiscard]] static QString buildTurnPrompt(const QString &system, const QList<HistoryTurn> &history, const QString &user);
    [[nodiscard]] static ChatAnswer splitReasoning(const QString &raw);
    // The fixed sampling and generation settings of every chat.
    [[nodiscard]] static GenerateParameters textGenerateParameters();
    // Removes a folder with everything in it; failures are ignored.
    static void removeStagingDirectory(const QString &path);

Q_SIGNALS:
    void loadStateChanged(const ModelLoadState &state);

protected:
    // The application uses shared(); tests make fresh engines through a subclass.
    MacMLXEngine();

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
