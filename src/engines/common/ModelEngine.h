#pragma once

#include "engines/common/EngineError.h"
#include "engines/common/ModelLoadState.h"
#include "engines/interfaces/LoadableEngine.h"
#include "models/ModelDownloadManager.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QPromise>

#include <memory>
#include <optional>

class ModelContainer;
class TokenizerLoader;

// What the text and the vision engine have in common: a model loaded on demand from a download
// manager's encrypted folder, the published load state, and at most one load at a time, which
// every caller that arrives meanwhile joins. The load's steps are the same for both; each engine
// gives only what sets its load apart (LoadProfile). Main thread only.
//
// The engines' class names (MacMLXEngine, MacVisionEngine), the error cases and the debug lines
// ("DEBUG[Vision] performLoad START", "DEBUG[Chat] chat FINISH", with their "CIImage" and "nil")
// follow the service's own names on purpose: our logs then read the same as those of the
// service's other clients.
class ModelEngine : public QObject, public virtual LoadableEngine
{
    Q_OBJECT
    /// Where the model's load stands; the dashboard shows it.
    Q_PROPERTY(ModelLoadState loadState READ loadState NOTIFY loadStateChanged)
    /// Which case the load state is, for views.
    Q_PROPERTY(ModelLoadState::Case loadStateKind READ loadStateKind NOTIFY loadStateChanged)

public:
    // Weak link, set once by the root state.
    void setDownloadManager(ModelDownloadManager *manager) override;
    [[nodiscard]] ModelDownloadManager *downloadManager() const
    {
        return m_downloadManager;
    }

    [[nodiscard]] ModelLoadState loadState() const
    {
        return m_loadState;
    }
    [[nodiscard]] ModelLoadState::Case loadStateKind() const
    {
        return m_loadState.value();
    }
    // The loaded model; none until the first successful load, then never replaced.
    [[nodiscard]] std::shared_ptr<ModelContainer> modelContainer() const
    {
        return m_modelContainer;
    }

    // Returns at once when loaded; otherwise joins the load in flight or starts one. Throws the
    // error that ended the load.
    QCoro::Task<> loadIfNeeded() override;
    [[nodiscard]] QObject *loadStateObject() override
    {
        return this;
    }

Q_SIGNALS:
    void loadStateChanged(const ModelLoadState &state);

protected:
    // What sets one engine's load apart from the other's.
    struct LoadProfile {
        // Whose texts the engine's errors carry.
        EngineError::Engine errors = EngineError::Engine::text;
        // Prefix of the staging folder's name in the temporary folder, followed by a new UUID.
        QString stagingPrefix;
        // The load prints "DEBUG[<tag>] performLoad …" lines; with no tag, none.
        QString debugTag;
        // The download's name in the line that finds it unfinished.
        QString downloadName;
        // The runtime's limits set before the container loads: idle buffers (when given), then all
        // memory.
        std::optional<qint64> cacheLimitBytes;
        qint64 memoryLimitBytes = 0;
        // Loads the container from the staging folder, on a worker thread.
        std::shared_ptr<ModelContainer> (*loadContainer)(const QString &stagingDirectory, TokenizerLoader &tokenizerLoader) = nullptr;
        // Work that the first request would otherwise wait for, handed to the loaded container
        // once the load is done and not awaited: a request that comes meanwhile runs after it.
        void (*prepare)(ModelContainer &container) = nullptr;
    };

    explicit ModelEngine(LoadProfile profile);

    // An error of this engine, with its texts.
    [[nodiscard]] EngineError error(EngineError::Kind kind) const
    {
        return EngineError(m_profile.errors, kind);
    }
    // The loaded container, loading first when needed. Without one, prints "<debugPrefix> ABORT"
    // and throws notLoaded; a failed load throws its own error.
    QCoro::Task<std::shared_ptr<ModelContainer>> loadedContainer(QString debugPrefix);

    // For shared(): the engine made on first use, living on the application's thread whichever
    // thread made it.
    template<typename Engine>
    static Engine *onApplicationThread(Engine *engine)
    {
        moveToApplicationThread(engine);
        return engine;
    }

private:
    static void moveToApplicationThread(QObject *engine);
    QCoro::Task<> runLoad(std::shared_ptr<QPromise<void>> promise);
    // The load itself: checks, stages and loads, and stores the container. Throws the error that
    // ends the load.
    QCoro::Task<> performLoad();
    void setLoadState(const ModelLoadState &state);

    const LoadProfile m_profile;
    QPointer<ModelDownloadManager> m_downloadManager;
    std::shared_ptr<ModelContainer> m_modelContainer;
    ModelLoadState m_loadState = ModelLoadState::idle();
    // Present only while a load runs; every caller that arrives meanwhile awaits it.
    std::optional<QFuture<void>> m_runningLoad;
};
