#pragma once

#include "engines/runtime/GenerationContext.h"
#include "engines/runtime/LlamaHandles.h"

#include <QString>

#include <memory>

// A language model's weights, read whole into memory (no mapping of the file, so the file may be
// deleted once loaded), and the source of its generation contexts. The vision-language factory
// loads its language model the same way and keeps its projector beside it.
class LanguageModel
{
public:
    // Reads the GGUF at `path` onto the device that ComputeDevice chooses now, after dropping the
    // kept conversation (RuntimeMemory). Throws ModelRuntimeError.
    [[nodiscard]] static std::unique_ptr<LanguageModel> load(const QString &path);

    ~LanguageModel();
    LanguageModel(const LanguageModel &) = delete;
    LanguageModel &operator=(const LanguageModel &) = delete;

    [[nodiscard]] llama_model *get() const
    {
        return m_model.get();
    }
    // The model's "general.name", or the base name of the file it was read from.
    [[nodiscard]] QString name() const;
    [[nodiscard]] const llama_vocab *vocab() const
    {
        return m_vocab;
    }
    [[nodiscard]] int trainedContextSize() const;
    // The GPU that holds every layer, or null when the model is on the CPU backend.
    [[nodiscard]] ggml_backend_dev_t device() const
    {
        return m_device;
    }

    // A context of at least the given shape: an idle one of this model, or a new one (after
    // RuntimeMemory has made room). Its key-value cache is empty. Throws ModelRuntimeError.
    [[nodiscard]] std::unique_ptr<GenerationContext> acquireContext(const GenerationContext::Shape &shape) const;
    // Hands a context back after a generation (kept idle within the cache limit).
    void releaseContext(std::unique_ptr<GenerationContext> context) const;
    // The context of this model's kept conversation, with its cache and evaluated tokens (moved
    // into a new context when it is smaller than `shape`); without one, as acquireContext().
    // Throws ModelRuntimeError.
    [[nodiscard]] std::unique_ptr<GenerationContext> acquireConversationContext(const GenerationContext::Shape &shape) const;
    // Keeps a context after a generation as the conversation for the next one (RuntimeMemory).
    void keepConversation(std::unique_ptr<GenerationContext> context) const;
    // Estimated bytes of a context of the given shape.
    [[nodiscard]] qint64 estimatedContextBytes(const GenerationContext::Shape &shape) const;

private:
    LanguageModel(LlamaModelPtr model, ggml_backend_dev_t device, QString path);

    // Shared with the tokenizer of the same file (VocabularyTokenizer).
    std::shared_ptr<llama_model> m_model;
    ggml_backend_dev_t m_device;
    const llama_vocab *m_vocab;
    qint64 m_weightBytes;
    QString m_path;
};
