#include "engines/runtime/LoadedModels.h"

#include "engines/runtime/LlamaBackend.h"
#include "engines/runtime/ModelRuntimeError.h"

#include <QFile>
#include <QFileInfo>

#include <mutex>
#include <optional>
#include <vector>

#include <sys/stat.h>

namespace
{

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

} // namespace

LlamaModelPtr LoadedModels::loadModelFile(const QString &path, bool vocabularyOnly, const QString &failure, ggml_backend_dev_t device)
{
    LlamaBackend::ensureInitialized();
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
    LlamaBackend::clearLastError();
    LlamaModelPtr model(llama_model_load_from_file(QFile::encodeName(path).constData(), params));
    if (!model) {
        const QString reason = LlamaBackend::takeLastError();
        throw ModelRuntimeError(
            failure.arg(QFileInfo(path).fileName(), reason.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + reason));
    }
    return model;
}

void LoadedModels::setTensorDataGate(std::function<bool(const QString &)> gate)
{
    std::lock_guard lock(g_gateMutex);
    g_tensorDataGate = std::move(gate);
}

bool LoadedModels::awaitTensorData(const QString &path)
{
    std::function<bool(const QString &)> gate;
    {
        std::lock_guard lock(g_gateMutex);
        gate = g_tensorDataGate;
    }
    return !gate || gate(path);
}

void LoadedModels::publishLoadedModel(const QString &path, const std::shared_ptr<llama_model> &model)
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

std::shared_ptr<llama_model> LoadedModels::loadedModel(const QString &path)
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

GgufContextPtr LoadedModels::readMetadata(const QString &path, const QString &failure)
{
    gguf_init_params params{};
    params.no_alloc = true;
    params.ctx = nullptr;
    GgufContextPtr context(gguf_init_from_file(QFile::encodeName(path).constData(), params));
    if (!context)
        throw ModelRuntimeError(failure.arg(QFileInfo(path).fileName()));
    return context;
}
