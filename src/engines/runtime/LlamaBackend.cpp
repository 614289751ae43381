#include "engines/runtime/LlamaBackend.h"

#include "engines/common/EnginesLog.h"
#include "engines/runtime/ModelRuntimeError.h"

#include <common.h>
#include <llama.h>
#include <log.h>
#include <mtmd-helper.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <sched.h>
#include <sys/stat.h>

namespace
{

std::atomic<int> g_threadCount{0};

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

// A file as the system knows it: a staged file's name is a link to an in-memory file, and the same
// name may later be given to another file.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    bool operator==(const FileIdentity &other) const
    {
        return device == other.device && inode == other.inode && size == other.size && modified.tv_sec == other.modified.tv_sec
            && modified.tv_nsec == other.modified.tv_nsec;
    }
};

std::optional<FileIdentity> identify(const QString &path)
{
    struct stat info {
    };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

struct LoadedFile {
    FileIdentity identity;
    std::weak_ptr<llama_model> model;
};

std::mutex g_gateMutex;
std::function<bool(const QString &)> g_tensorDataGate;

std::mutex g_loadedMutex;
std::vector<LoadedFile> g_loaded;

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

// Physical cores among the processors the calling thread may run on (sched_getaffinity):
// hyper-threads of one core list the same siblings in the CPU topology.
int coresInAffinity()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return std::numeric_limits<int>::max();
    std::set<QByteArray> cores;
    int processors = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        ++processors;
        QFile siblings(QStringLiteral("/sys/devices/system/cpu/cpu%1/topology/thread_siblings").arg(cpu));
        if (siblings.open(QIODevice::ReadOnly))
            cores.insert(siblings.readAll().trimmed());
    }
    return cores.empty() ? processors : int(cores.size());
}

// Whole processors of the tightest cgroup v2 CPU quota ("cpu.max" of this process's group and
// of each group above it), or no limit.
int cgroupQuotaCores()
{
    int cores = std::numeric_limits<int>::max();
    QFile membership(QStringLiteral("/proc/self/cgroup"));
    if (!membership.open(QIODevice::ReadOnly))
        return cores;
    QByteArray group;
    for (const QByteArray &line : membership.readAll().split('\n')) {
        if (line.startsWith("0::"))
            group = line.mid(3).trimmed();
    }
    if (group.isEmpty())
        return cores;
    QString folder = QStringLiteral("/sys/fs/cgroup") + QString::fromUtf8(group);
    while (folder.startsWith(QStringLiteral("/sys/fs/cgroup"))) {
        QFile limit(folder + QStringLiteral("/cpu.max"));
        if (limit.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> fields = limit.readAll().simplified().split(' ');
            bool quotaOk = false;
            bool periodOk = false;
            const double quota = fields.value(0).toDouble(&quotaOk);
            const double period = fields.value(1).toDouble(&periodOk);
            // A share below one processor still runs one thread.
            if (quotaOk && periodOk && period > 0)
                cores = std::min(cores, std::max(1, int(quota / period)));
        }
        if (folder == QStringLiteral("/sys/fs/cgroup"))
            break;
        folder = QFileInfo(folder).path();
    }
    return cores;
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
    });
}

void LlamaBackend::setThreadCount(int threads)
{
    g_threadCount.store(threads < 0 ? 0 : threads);
}

int LlamaBackend::threadCount()
{
    const int chosen = g_threadCount.load();
    if (chosen > 0)
        return chosen;
    // Two cores fewer than the process may use, at least one: room for the desktop, the window
    // drawn by the processor and a busy program without taking a worker's core. The workers meet
    // at a barrier after every operation, so one that loses its core holds up all the others:
    // beside two busy threads on a 4-core slice (64 prompt and 48 new tokens), 4 workers took up
    // to 20 times their quiet time, 3 workers 1.7 to 4 times, 2 workers 1.0 to 1.1 times; on 8
    // cores an answer with 6 workers took 0.93 times its quiet time, where llama.cpp's default of
    // 8 took 70 times. Neither llama.cpp's own pool at any polling level nor a shorter OpenMP spin
    // (GOMP_SPINCOUNT, OMP_WAIT_POLICY) did better, and a low priority made it collapse. The quiet
    // cost is smaller than the cores given up: generating is bound by memory bandwidth.
    return std::max(1, usableCores() - 2);
}

int LlamaBackend::usableCores()
{
    // llama.cpp's own count: physical cores, without a hybrid processor's efficiency cores.
    // Asked once: the hybrid check pins the calling thread for a moment.
    static const int mathCores = std::max(1, int(common_cpu_get_num_math()));
    return std::max(1, std::min({mathCores, coresInAffinity(), cgroupQuotaCores()}));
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

LlamaModelPtr LlamaBackend::loadModelFile(const QString &path, bool vocabularyOnly, const QString &failure, ggml_backend_dev_t device)
{
    ensureInitialized();
    llama_model_params params = llama_model_default_params();
    // An explicit list, also when empty: left null, llama.cpp would spread the model over every
    // device it finds, the ones that run on the processor included.
    ggml_backend_dev_t devices[] = {device, nullptr};
    params.devices = devices;
    params.n_gpu_layers = device ? -1 : 0;
    params.main_gpu = 0;
    params.vocab_only = vocabularyOnly;
    // Mapped, not read: a staged model is an in-memory file, and its pages then serve as the
    // weights themselves, with no second copy in llama.cpp's buffers.
    params.load_mode = LLAMA_LOAD_MODE_MMAP;
    params.lazy_mode = LLAMA_LAZY_MODE_OFF;
    // llama.cpp reports progress before each tensor's data, the first time before any is read.
    struct TensorDataGate {
        QString path;
        std::optional<bool> open;
    } gate{path, std::nullopt};
    params.progress_callback = [](float, void *data) {
        auto *gate = static_cast<TensorDataGate *>(data);
        if (!gate->open)
            gate->open = awaitTensorData(gate->path);
        return *gate->open;
    };
    params.progress_callback_user_data = &gate;
    clearLastError();
    LlamaModelPtr model(llama_model_load_from_file(QFile::encodeName(path).constData(), params));
    if (!model) {
        const QString reason = takeLastError();
        throw ModelRuntimeError(
            failure.arg(QFileInfo(path).fileName(), reason.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + reason));
    }
    return model;
}

void LlamaBackend::setTensorDataGate(std::function<bool(const QString &)> gate)
{
    std::lock_guard lock(g_gateMutex);
    g_tensorDataGate = std::move(gate);
}

bool LlamaBackend::awaitTensorData(const QString &path)
{
    std::function<bool(const QString &)> gate;
    {
        std::lock_guard lock(g_gateMutex);
        gate = g_tensorDataGate;
    }
    return !gate || gate(path);
}

void LlamaBackend::publishLoadedModel(const QString &path, const std::shared_ptr<llama_model> &model)
{
    const std::optional<FileIdentity> identity = identify(path);
    if (!identity)
        return;
    std::lock_guard lock(g_loadedMutex);
    std::erase_if(g_loaded, [](const LoadedFile &file) {
        return file.model.expired();
    });
    g_loaded.push_back({*identity, model});
}

std::shared_ptr<llama_model> LlamaBackend::loadedModel(const QString &path)
{
    const std::optional<FileIdentity> identity = identify(path);
    if (!identity)
        return nullptr;
    std::lock_guard lock(g_loadedMutex);
    for (const LoadedFile &file : g_loaded) {
        if (file.identity == *identity) {
            if (std::shared_ptr<llama_model> model = file.model.lock())
                return model;
        }
    }
    return nullptr;
}

GgufContextPtr LlamaBackend::readMetadata(const QString &path, const QString &failure)
{
    gguf_init_params params{};
    params.no_alloc = true;
    params.ctx = nullptr;
    GgufContextPtr context(gguf_init_from_file(QFile::encodeName(path).constData(), params));
    if (!context)
        throw ModelRuntimeError(failure.arg(QFileInfo(path).fileName()));
    return context;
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
