#include "engines/runtime/LlamaBackend.h"

#include "engines/common/EnginesLog.h"
#include "engines/runtime/ModelRuntimeError.h"
#include "engines/runtime/WorkerCount.h"

#include <common.h>
#include <llama.h>
#include <log.h>
#include <mtmd-helper.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include <dlfcn.h>

namespace
{

// Generations running, and whether the runtime is stopping; the mutex guards both changes so the
// stopper's wait never misses the last generation's end.
struct WorkState {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
    std::atomic<bool> stopping{false};
};

WorkState &work()
{
    static WorkState *const state = new WorkState; // outlives every static that a model thread may use
    return *state;
}
thread_local std::string t_lastError;
// Whether the error line being logged is the one kept in t_lastError.
thread_local bool t_keepingError = false;

// llama.cpp and mtmd (with its image encoder) each log on their own channel; both come here.
void logToStderr(ggml_log_level level, const char *text, void *)
{
    static thread_local ggml_log_level s_previous = GGML_LOG_LEVEL_NONE;
    // Continuation lines belong to the line before them.
    const ggml_log_level effective = level == GGML_LOG_LEVEL_CONT ? s_previous : level;
    s_previous = effective;
    if (effective != GGML_LOG_LEVEL_ERROR)
        return;
    // The first error line since the caller cleared them says what went wrong (a refused
    // allocation, a damaged tensor); the lines after it only that the load failed.
    if (level != GGML_LOG_LEVEL_CONT) {
        t_keepingError = t_lastError.empty();
        if (t_keepingError)
            t_lastError = text;
    } else if (t_keepingError) {
        t_lastError += text;
    }
    std::fputs(text, stderr);
}

// The file a loaded backend's code comes from: a module, or the program itself.
QString codeFile(const void *address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || !info.dli_fname)
        return {};
    return QFile::decodeName(info.dli_fname);
}

// A build with the backends as modules keeps them beside libggml, in the program's own library
// folder; they are looked for there only, never in the current folder.
void loadBackendModules()
{
    const QString library = codeFile(reinterpret_cast<const void *>(&ggml_backend_load));
    if (library.isEmpty()) {
        qCWarning(quorvinexEngines) << "The folder of the ggml library is unknown: no compute backend is loaded";
        return;
    }
    const QString folder = QFileInfo(library).absolutePath();
    // Forces one CPU module ("x64" is the x86-64 baseline), as on a processor that runs no other;
    // the GPU modules are then left out.
    const QString forced = qEnvironmentVariable("QUORVINEX_CPU_VARIANT").trimmed();
    if (!forced.isEmpty()) {
        const QString file = QStringLiteral("libggml-cpu-%1.so").arg(forced);
        if (!forced.contains(QLatin1Char('/')) && QFileInfo::exists(folder + QLatin1Char('/') + file)
            && ggml_backend_load(QFile::encodeName(folder + QLatin1Char('/') + file).constData()))
            return;
        QStringList variants = QDir(folder).entryList({QStringLiteral("libggml-cpu-*.so")}, QDir::Files);
        variants.replaceInStrings(QStringLiteral("libggml-cpu-"), QString()).replaceInStrings(QStringLiteral(".so"), QString());
        qCWarning(quorvinexEngines).noquote()
            << QStringLiteral(
                   "QUORVINEX_CPU_VARIANT=\"%1\" names no CPU variant that runs on this processor (the build has: %2); using the best one.")
                   .arg(forced, variants.join(QStringLiteral(", ")));
    }
    ggml_backend_load_all_from_path(QFile::encodeName(folder).constData());
}

void logBackends()
{
    QStringList devices;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t device = ggml_backend_dev_get(i);
        devices << QStringLiteral("%1 (%2)").arg(QString::fromUtf8(ggml_backend_dev_name(device)),
                                                 QString::fromUtf8(ggml_backend_dev_description(device)));
    }
    QString cpu = QStringLiteral("none");
    if (ggml_backend_dev_t device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) {
        const QString file = QFileInfo(codeFile(ggml_backend_dev_backend_reg(device))).fileName();
        cpu = file.startsWith(QLatin1String("libggml-cpu")) ? file : QStringLiteral("built in");
    }
    qCInfo(quorvinexEngines).noquote() << QStringLiteral("CPU backend: %1; devices: %2")
                                              .arg(cpu, devices.isEmpty() ? QStringLiteral("none") : devices.join(QStringLiteral(", ")));
}

} // namespace

void LlamaBackend::ensureInitialized()
{
    static std::once_flag once;
    std::call_once(once, [] {
        llama_log_set(logToStderr, nullptr);
        mtmd_helper_log_set(logToStderr, nullptr);
        // common's logger prints its info lines on standard output.
        common_log_set_verbosity_thold(LOG_LEVEL_ERROR);
        // A build with the backends linked in has them registered already.
        if (ggml_backend_reg_count() == 0)
            loadBackendModules();
        llama_backend_init();
        logBackends();
        WorkerCount::startSampling();
    });
}

QString LlamaBackend::takeLastError()
{
    QString text = QString::fromStdString(t_lastError).trimmed();
    t_lastError.clear();
    return text;
}

void LlamaBackend::clearLastError()
{
    t_lastError.clear();
}

void LlamaBackend::stopAllWork(std::chrono::milliseconds timeout)
{
    WorkState &state = work();
    std::unique_lock lock(state.mutex);
    state.stopping = true;
    state.idle.wait_for(lock, timeout, [&] {
        return state.running == 0;
    });
}

bool LlamaBackend::isStopping()
{
    return work().stopping.load(std::memory_order_relaxed);
}

void LlamaBackend::resumeWork()
{
    work().stopping = false;
}

LlamaBackend::Work::Work()
{
    WorkState &state = work();
    std::lock_guard lock(state.mutex);
    if (state.stopping)
        throw ModelRuntimeError(QStringLiteral("The program is closing."));
    ++state.running;
}

LlamaBackend::Work::~Work()
{
    WorkState &state = work();
    std::lock_guard lock(state.mutex);
    if (--state.running == 0)
        state.idle.notify_all();
}
