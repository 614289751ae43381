#pragma once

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

// What the text and the vision engine have in common: a model loaded on demand from a download
// manager's encrypted folder, the published load state, and at most one load at a time, which
// every caller that arrives meanwhile joins. Each engine says how its model loads (performLoad()).
// Main thread only.
class ModelEngine : public QObject, public LoadableEngine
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

Q_SIGNALS:
    void loadStateChanged(const ModelLoadState &state);

protected:
    // `unknownFailure` is the state's text for a load that ends with something other than a
    // std::exception.
    explicit ModelEngine(QString unknownFailure);

    // The load itself, inside the load task: stores the container with setModelContainer() before
    // it returns. Throws the error that ends the load.
    virtual QCoro::Task<> performLoad() = 0;
    void setModelContainer(std::shared_ptr<ModelContainer> container);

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
    void setLoadState(const ModelLoadState &state);

    const QString m_unknownFailure;
    QPointer<ModelDownloadManager> m_downloadManager;
    std::shared_ptr<ModelContainer> m_modelContainer;
    ModelLoadState m_loadState = ModelLoadState::idle();
    // Present only while a load runs; every caller that arrives meanwhile awaits it.
    std::optional<QFuture<void>> m_runningLoad;
};
