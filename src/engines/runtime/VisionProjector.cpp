#include "engines/runtime/VisionProjector.h"

#include "engines/runtime/LanguageModel.h"
#include "engines/runtime/LlamaBackend.h"
#include "engines/runtime/LoadedModels.h"
#include "engines/runtime/ModelRuntimeError.h"
#include "engines/runtime/RuntimeMemory.h"
#include "engines/runtime/WorkerCount.h"

#include <mtmd-helper.h>
#include <mtmd.h>

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace
{

// Projectors whose input processor takes any image size in steps of one token (Qwen-VL's
// dynamic resolution); the pixel budget is applied to their images before mtmd sees them.
constexpr const char *kDynamicResolutionProjectors[] = {"qwen2vl_merger", "qwen2.5vl_merger", "qwen3vl_merger"};
// Qwen2-VL's default when the file does not say.
constexpr uint32_t kDefaultMergeSize = 2;
// mtmd's own bounds, in image tokens: wide enough that it never rescales an image that the
// pixel budget has already sized.
constexpr int kImageMinTokens = 1;
constexpr int kImageMaxTokens = 16384;

struct ProjectorInfo {
    QString type;
    uint32_t patchSize = 0;
    uint32_t mergeSize = kDefaultMergeSize;
};

uint32_t unsignedValue(gguf_context *context, const char *key, uint32_t fallback)
{
    const int64_t id = gguf_find_key(context, key);
    if (id < 0)
        return fallback;
    switch (gguf_get_kv_type(context, id)) {
    case GGUF_TYPE_UINT32:
        return gguf_get_val_u32(context, id);
    case GGUF_TYPE_INT32:
        return uint32_t(std::max(0, gguf_get_val_i32(context, id)));
    default:
        return fallback;
    }
}

// The header keys that decide how images are sized (mtmd does not publish them).
ProjectorInfo readInfo(const QString &path)
{
    const GgufContextPtr context = LoadedModels::readMetadata(path, QStringLiteral("“%1” is not a readable GGUF file."));
    ProjectorInfo info;
    for (const char *key : {"clip.vision.projector_type", "clip.projector_type"}) {
        const int64_t id = gguf_find_key(context.get(), key);
        if (id >= 0 && gguf_get_kv_type(context.get(), id) == GGUF_TYPE_STRING)
            info.type = QString::fromUtf8(gguf_get_val_str(context.get(), id));
    }
    info.patchSize = unsignedValue(context.get(), "clip.vision.patch_size", 0);
    info.mergeSize = unsignedValue(context.get(), "clip.vision.spatial_merge_size", kDefaultMergeSize);
    return info;
}

} // namespace

std::unique_ptr<VisionProjector> VisionProjector::load(const QString &path, const LanguageModel &model)
{
    LlamaBackend::ensureInitialized();
    // The projector's loader reads the whole file.
    if (!LoadedModels::awaitTensorData(path))
        throw ModelRuntimeError(QStringLiteral("Could not load the vision projector “%1”.").arg(QFileInfo(path).fileName()));

    const ProjectorInfo info = readInfo(path);
    bool dynamic = false;
    for (const char *type : kDynamicResolutionProjectors)
        dynamic = dynamic || info.type == QLatin1String(type);
    const int alignment = dynamic && info.patchSize > 0 ? int(info.patchSize * std::max(1u, info.mergeSize)) : 0;

    mtmd_context_params params = mtmd_context_params_default();
    params.use_gpu = model.device() != nullptr;
    params.device = model.device();
    params.print_timings = false;
    params.n_threads = WorkerCount::threadCount();
    if (alignment > 0) {
        params.image_min_tokens = kImageMinTokens;
        params.image_max_tokens = kImageMaxTokens;
    }
    LlamaBackend::clearLastError();
    mtmd_context *context = mtmd_init_from_file(QFile::encodeName(path).constData(), model.get(), params);
    if (!context) {
        const QString reason = LlamaBackend::takeLastError();
        throw ModelRuntimeError(
            QStringLiteral("Could not load the vision projector “%1”%2")
                .arg(QFileInfo(path).fileName(), reason.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + reason));
    }
    if (!mtmd_support_vision(context)) {
        mtmd_free(context);
        throw ModelRuntimeError(QStringLiteral("“%1” has no vision encoder.").arg(QFileInfo(path).fileName()));
    }
    return std::unique_ptr<VisionProjector>(new VisionProjector(context, alignment, QFileInfo(path).size(), model.device()));
}

VisionProjector::VisionProjector(mtmd_context *context, int pixelAlignment, qint64 bytes, ggml_backend_dev_t device)
    : m_context(context)
    , m_pixelAlignment(pixelAlignment)
    , m_bytes(bytes)
    , m_device(device)
{
    // The weights count towards the runtime's memory like a language model's, on the same device.
    RuntimeMemory::addActive(m_bytes, m_device);
}

VisionProjector::~VisionProjector()
{
    mtmd_free(m_context);
    RuntimeMemory::addActive(-m_bytes, m_device);
}
