/*
 * Loads a model's weights and hands out the contexts that generations run in, keeping the memory
 * count of RuntimeMemory in step. A generation acquires either an empty context or the kept
 * conversation's, and afterwards gives it back through releaseContext() or keepConversation().
 * Contexts are filed under the model's address, which is how RuntimeMemory finds them again and
 * how the destructor drops them. Weights count as active from constructor to destructor, a
 * context's estimated bytes from its creation.
 */
#include "engines/runtime/LanguageModel.h"

#include "engines/common/EnginesLog.h"
#include "engines/runtime/ComputeDevice.h"
#include "engines/runtime/LlamaBackend.h"
#include "engines/runtime/LoadedModels.h"
#include "engines/runtime/ModelRuntimeError.h"
#include "engines/runtime/RuntimeMemory.h"
#include "engines/runtime/WorkerCount.h"

#include <QFileInfo>

#include <algorithm>
#include <vector>

namespace
{

// Copies sequence 0's keys and values (with their positions) into an empty context.
bool copyCache(llama_context *from, llama_context *to)
{
    // The state passes through a buffer in main memory, so the copy briefly needs room for the
    // cache a third time.
    const size_t size = llama_state_seq_get_size(from, 0);
    std::vector<uint8_t> data(size);
    // A size of 0 counts as failure, as does a short read, so the caller falls back to an empty
    // cache.
    if (size == 0 || llama_state_seq_get_data(from, data.data(), size, 0) != size)
        return false;
    return llama_state_seq_set_data(to, data.data(), size, 0) == size;
}

// Metadata is read as text, so a missing key and a value that is not a whole number both give
// `fallback`.
qint64 metadataInteger(const llama_model *model, const QByteArray &key, qint64 fallback)
{
    char buffer[64] = {};
    if (llama_model_meta_val_str(model, key.constData(), buffer, sizeof buffer) < 0)
        return fallback;
    bool ok = false;
    const qint64 value = QByteArray(buffer).toLongLong(&ok);
    return ok ? value : fallback;
}

} // namespace

std::unique_ptr<LanguageModel> LanguageModel::load(const QString &path)
{
    // The kept conversation belongs to the model used before: the new one may take its memory.
    // Idle rather than freed, so that a text model's context made ahead of its first chat is not
    // lost to the vision model's load that follows.
    RuntimeMemory::setConversationAside();
    const ggml_backend_dev_t device = ComputeDevice::current();
    LlamaModelPtr model = LoadedModels::loadModelFile(path, false, QStringLiteral("Could not load the model “%1”%2"), device);
    auto loaded = std::unique_ptr<LanguageModel>(new LanguageModel(std::move(model), device, path));
    LoadedModels::publishLoadedModel(path, loaded->m_model);
    return loaded;
}

// The vocabulary and the weight size are read from `m_model`, which works because it is declared,
// and so initialised, before them.
LanguageModel::LanguageModel(LlamaModelPtr model, ggml_backend_dev_t device, QString path)
    : m_model(std::move(model))
    , m_device(device)
    , m_vocab(llama_model_get_vocab(m_model.get()))
    , m_weightBytes(qint64(llama_model_size(m_model.get())))
    , m_path(std::move(path))
{
    RuntimeMemory::addActive(m_weightBytes, m_device);
}

LanguageModel::~LanguageModel()
{
    // Runs before the members are destroyed, because a llama.cpp context must not outlive its
    // model. It also keeps a later model at the same address from being taken for the owner.
    RuntimeMemory::dropOwner(this);
    RuntimeMemory::addActive(-m_weightBytes, m_device);
}

QString LanguageModel::name() const
{
    char buffer[256] = {};
    // An empty name counts as none; a file "a.b.gguf" then gives "a.b".
    if (llama_model_meta_val_str(m_model.get(), "general.name", buffer, sizeof buffer) > 0)
        return QString::fromUtf8(buffer);
    return QFileInfo(m_path).completeBaseName();
}

int LanguageModel::trainedContextSize() const
{
    return llama_model_n_ctx_train(m_model.get());
}

qint64 LanguageModel::estimatedContextBytes(const GenerationContext::Shape &shape) const
{
    const llama_model *model = m_model.get();
    char architecture[128] = {};
    llama_model_meta_val_str(model, "general.architecture", architecture, sizeof architecture);
    // Without an architecture the prefix matches no key, and both lengths below fall back to the
    // head dimension.
    const QByteArray prefix = QByteArray(architecture) + ".attention.";
    const qint64 heads = std::max(1, llama_model_n_head(model));
    const qint64 headDimension = llama_model_n_embd(model) / heads;
    const qint64 keyLength = metadataInteger(model, prefix + "key_length", headDimension);
    const qint64 valueLength = metadataInteger(model, prefix + "value_length", headDimension);
    const qint64 kvHeads = std::max(1, llama_model_n_head_kv(model));
    // Quantised types store values in blocks, so the size is a fraction: Q8_0 takes 34 bytes per
    // 32 values, 1.0625 each, where F16 takes 2.
    const double bytesPerValue = double(ggml_type_size(shape.kvType)) / double(ggml_blck_size(shape.kvType));
    // For example, 4096 positions, 32 layers, 8 key-value heads, lengths of 128 + 128 and F16 give
    // 4096 × 32 × 8 × 256 × 2 bytes, which is 512 MiB. Doubles hold the product because int
    // arithmetic would overflow.
    const double kv = double(shape.contextSize) * llama_model_n_layer(model) * kvHeads * double(keyLength + valueLength) * bytesPerValue;
    // Plus one row of logits per batch position that asks for them (the last one).
    const qint64 logits = qint64(llama_vocab_n_tokens(m_vocab)) * qint64(sizeof(float));
    return qint64(kv) + logits;
}

std::unique_ptr<GenerationContext> LanguageModel::acquireContext(const GenerationContext::Shape &shape) const
{
    if (auto idle = RuntimeMemory::takeIdle(this, shape.contextSize, shape.batchSize, shape.kvType)) {
        llama_memory_clear(llama_get_memory(idle->get()), true);
        // The token list must describe the cache, so it is emptied together with it.
        idle->setEvaluatedTokens({});
        const int workers = WorkerCount::threadCount();
        // The context still has the thread count of its last use, which may differ from the
        // current one.
        llama_set_n_threads(idle->get(), workers, workers);
        return idle;
    }
    const qint64 bytes = estimatedContextBytes(shape);
    // Room is made before the allocation, while the bytes are counted only once it has succeeded,
    // so a failure leaves the count unchanged.
    RuntimeMemory::makeRoom(bytes, m_device);

    llama_context_params params = llama_context_default_params();
    params.n_ctx = uint32_t(shape.contextSize);
    params.n_batch = uint32_t(shape.batchSize);
    // The physical batch equals the logical one, so llama.cpp does not split a decode of up to
    // batchSize tokens further.
    params.n_ubatch = uint32_t(shape.batchSize);
    params.n_seq_max = 1;
    params.n_threads = WorkerCount::threadCount();
    params.n_threads_batch = params.n_threads;
    params.type_k = shape.kvType;
    params.type_v = shape.kvType;
    params.no_perf = true;
    // A long evaluation ends early when the program closes, or to start again with more workers.
    params.abort_callback = [](void *) {
        // Returning true makes llama.cpp abandon the running computation, so the decode call
        // returns early.
        return LlamaBackend::isStopping() || WorkerCount::restartWanted();
    };
    params.abort_callback_data = nullptr;
    // Otherwise an older error on this thread would be reported as the reason for this failure.
    LlamaBackend::clearLastError();
    LlamaContextPtr context(llama_init_from_model(m_model.get(), params));
    if (!context) {
        const QString reason = LlamaBackend::takeLastError();
        throw ModelRuntimeError(QStringLiteral("Could not set up the model's working memory%1")
                                    .arg(reason.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + reason));
    }
    // llama.cpp may adjust the requested size, so the shape records what the context really has;
    // fits() compares against that.
    GenerationContext::Shape actual = shape;
    actual.contextSize = int(llama_n_ctx(context.get()));
    RuntimeMemory::addActive(bytes, m_device);
    return std::make_unique<GenerationContext>(std::move(context), this, m_device, actual, bytes);
}

std::unique_ptr<GenerationContext> LanguageModel::acquireConversationContext(const GenerationContext::Shape &shape) const
{
    std::unique_ptr<GenerationContext> kept = RuntimeMemory::takeConversation(this);
    // A fitting context keeps its cache and token list, which lets the next prompt skip the prefix
    // it shares with them.
    if (kept && kept->fits(shape)) {
        const int workers = WorkerCount::threadCount();
        llama_set_n_threads(kept->get(), workers, workers);
        return kept;
    }
    // `kept` stays alive during this call because its cache is the source of the copy, so both
    // contexts exist at once.
    std::unique_ptr<GenerationContext> grown = acquireContext(shape);
    if (kept) {
        // Copying the cache costs far less than evaluating the conversation again.
        if (!kept->evaluatedTokens().isEmpty() && copyCache(kept->get(), grown->get())) {
            // Set only after a complete copy; otherwise the list stays empty and the whole prompt
            // is evaluated.
            grown->setEvaluatedTokens(kept->evaluatedTokens());
        } else {
            if (!kept->evaluatedTokens().isEmpty())
                qCDebug(quorvinexEngines) << "The kept conversation could not be copied into a larger context; it is evaluated again";
            // A failed copy may have written part of the state, which must not remain under an
            // empty token list.
            llama_memory_clear(llama_get_memory(grown->get()), true);
        }
        // The smaller context is freed on return instead of going back to RuntimeMemory, so its
        // bytes are taken off here; the new one was counted in acquireContext().
        RuntimeMemory::addActive(-kept->bytes(), kept->device());
    }
    return grown;
}

void LanguageModel::keepConversation(std::unique_ptr<GenerationContext> context) const
{
    RuntimeMemory::keepConversation(std::move(context));
}

void LanguageModel::releaseContext(std::unique_ptr<GenerationContext> context) const
{
    RuntimeMemory::putIdle(std::move(context));
}
