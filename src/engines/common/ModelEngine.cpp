#include "ModelEngine.h"

#include "ModelContainer.h"
#include "ModelStaging.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroTimer>
#include <QThread>

ModelEngine::ModelEngine(QString unknownFailure)
    : m_unknownFailure(std::move(unknownFailure))
{
}

void ModelEngine::moveToApplicationThread(QObject *engine)
{
    if (QCoreApplication *application = QCoreApplication::instance(); application && engine->thread() != application->thread())
        engine->moveToThread(application->thread());
}

void ModelEngine::setDownloadManager(ModelDownloadManager *manager)
{
    m_downloadManager = manager;
}

void ModelEngine::setModelContainer(std::shared_ptr<ModelContainer> container)
{
    m_modelContainer = std::move(container);
}

void ModelEngine::setLoadState(const ModelLoadState &state)
{
    m_loadState = state;
    Q_EMIT loadStateChanged(m_loadState);
}

QCoro::Task<> ModelEngine::loadIfNeeded()
{
    if (m_loadState.is(ModelLoadState::Case::Ready))
        co_return;
    // On the main thread, so the test for a load in flight and the start of a new one cannot
    // interleave with another caller.
    QFuture<void> task;
    if (m_loadTask) {
        task = *m_loadTask;
    } else {
        setLoadState(ModelLoadState::loading());
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        task = promise->future();
        m_loadTask = task;
        runLoad(promise);
    }
    co_await task;
}

QCoro::Task<> ModelEngine::runLoad(std::shared_ptr<QPromise<void>> promise)
{
    // The load starts from the event loop, as a new task would: callers arriving in the same turn
    // (the download hook and a request, say) join it even when it fails at its first step.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    std::exception_ptr failure;
    QString description;
    try {
        co_await performLoad();
    } catch (const std::exception &error) {
        failure = std::current_exception();
        description = QString::fromUtf8(error.what());
    } catch (...) {
        failure = std::current_exception();
        description = m_unknownFailure;
    }
    setLoadState(failure ? ModelLoadState::failed(description) : ModelLoadState::ready());
    m_loadTask.reset();
    if (failure)
        promise->setException(failure);
    promise->finish();
}
