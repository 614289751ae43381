#include "engines/common/ModelEngine.h"

#include "engines/common/DebugLine.h"
#include "engines/common/DirectTokenizerLoader.h"
#include "engines/common/ModelStaging.h"
#include "engines/common/ProcessorSupport.h"
#include "engines/runtime/BackgroundJob.h"
#include "engines/runtime/ModelContainer.h"
#include "engines/runtime/RuntimeMemory.h"
#include "models/ModelKind.h"
#include "service/InstallationSettings.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroTimer>
#include <QDir>
#include <QThread>

#include <algorithm>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace
{

// A download state as Swift prints an enum case: its name, and for a failure the message as a
// quoted string literal.
QString stateText(const ModelDownloadState &state)
{
    switch (state.value()) {
    case ModelDownloadState::Case::Failed: {
        static constexpr std::pair<char16_t, QStringView> escapes[] = {{u'\\', u"\\\\"},
                                                                       {u'"', u"\\\""},
                                                                       {u'\n', u"\\n"},
                                                                       {u'\r', u"\\r"},
                                                                       {u'\t', u"\\t"}};
        QString escaped;
        for (const QChar c : state.message()) {
            const auto *escape = std::find_if(std::begin(escapes), std::end(escapes), [c](const auto &e) {
                return e.first == c;
            });
            if (escape != std::end(escapes))
                escaped += escape->second;
            else
                escaped += c;
        }
        return u"failed(\""_s + escaped + u"\")"_s;
    }
    case ModelDownloadState::Case::Idle:
        return u"idle"_s;
    case ModelDownloadState::Case::Downloading:
        return u"downloading"_s;
    case ModelDownloadState::Case::Paused:
        return u"paused"_s;
    case ModelDownloadState::Case::Completed:
        return u"completed"_s;
    case ModelDownloadState::Case::Cancelled:
        return u"cancelled"_s;
    }
    return {};
}

// One of the load's debug lines; none for an engine without a tag.
void printLoadLine(const QString &tag, const QString &rest)
{
    if (!tag.isEmpty())
        DebugLine::print(u"DEBUG["_s + tag + u"] performLoad "_s + rest);
}

} // namespace

ModelEngine::ModelEngine(LoadProfile profile)
    : m_profile(std::move(profile))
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
    QFuture<void> load;
    if (m_runningLoad) {
        load = *m_runningLoad;
    } else {
        setLoadState(ModelLoadState::loading());
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        load = promise->future();
        m_runningLoad = load;
        runLoad(promise);
    }
    co_await load;
}

QCoro::Task<std::shared_ptr<ModelContainer>> ModelEngine::loadedContainer(QString debugPrefix)
{
    co_await loadIfNeeded();
    std::shared_ptr<ModelContainer> container = modelContainer();
    if (!container) {
        DebugLine::print(debugPrefix + u" ABORT — modelContainer is nil after loadIfNeeded"_s);
        throw error(EngineError::Kind::notLoaded);
    }
    co_return container;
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
        description = EngineError::description(m_profile.errors, EngineError::Kind::notLoaded);
    }
    setLoadState(failure ? ModelLoadState::failed(description) : ModelLoadState::ready());
    m_runningLoad.reset();
    if (failure)
        promise->setException(failure);
    promise->finish();
}

QCoro::Task<> ModelEngine::performLoad()
{
    printLoadLine(m_profile.debugTag, u"START"_s);
    const QPointer<ModelDownloadManager> manager = downloadManager();
    if (!manager) {
        printLoadLine(m_profile.debugTag, u"ABORT — not configured"_s);
        throw error(EngineError::Kind::notConfigured);
    }
    if (!ProcessorSupport::supportsOnDeviceModels()) {
        // Worded as the service's other clients log it, so the logs read alike.
        printLoadLine(m_profile.debugTag, u"ABORT — not Apple Silicon"_s);
        throw error(EngineError::Kind::unsupportedProcessor);
    }
    if (const ModelDownloadState state = manager->state(); !state.is(ModelDownloadState::Case::Completed)) {
        printLoadLine(m_profile.debugTag, u"ABORT — "_s + m_profile.downloadName + u".state="_s + stateText(state) + u", not .completed"_s);
        throw error(EngineError::Kind::modelNotDownloaded);
    }
    // Decoded afresh at every load; the key itself is never printed.
    const std::optional<QByteArray> key = ModelStaging::decodeModelKey(InstallationSettings::current().modelKey);
    if (!key)
        throw error(EngineError::Kind::missingEncryptionKey);
    // The label prefix follows the manager's kind, not the engine.
    const QString labelPrefix = modelLabelPrefix(manager->kind());
    const QString modelsDirectory = manager->modelsDirectory();

    // Staging and loading take a while: off the main thread, with copies of what they read.
    QFuture<std::shared_ptr<ModelContainer>> loading =
        runInBackground([profile = m_profile, modelsDirectory, keyBytes = *key, labelPrefix] {
            const auto reportEntries = [&profile, &modelsDirectory](const QStringList &entries) {
                printLoadLine(profile.debugTag,
                              u"— decrypting "_s + QString::number(entries.size()) + u" files from "_s + QDir::cleanPath(modelsDirectory));
            };
            const auto load = [&profile](const QString &staging) {
                if (profile.cacheLimitBytes)
                    RuntimeMemory::setCacheLimit(*profile.cacheLimitBytes);
                RuntimeMemory::setMemoryLimit(profile.memoryLimitBytes);
                DirectTokenizerLoader loader(staging);
                return profile.loadContainer(staging, loader);
            };
            return ModelStaging::stageAndLoad(profile.stagingPrefix, modelsDirectory, keyBytes, labelPrefix, reportEntries, load);
        });
    m_modelContainer = co_await loading;
    printLoadLine(m_profile.debugTag, u"SUCCESS — container loaded"_s);
    if (m_profile.prepare)
        m_profile.prepare(*m_modelContainer);
}
