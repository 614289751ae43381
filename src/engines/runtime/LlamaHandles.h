#pragma once

#include <gguf.h>
#include <llama.h>

#include <memory>

struct common_chat_templates;

// Owning handles for llama.cpp's objects; each frees its object with the matching call.
struct LlamaModelDeleter {
    void operator()(llama_model *model) const
    {
        llama_model_free(model);
    }
};
struct LlamaContextDeleter {
    void operator()(llama_context *context) const
    {
        llama_free(context);
    }
};
struct LlamaSamplerDeleter {
    void operator()(llama_sampler *sampler) const
    {
        llama_sampler_free(sampler);
    }
};
struct GgufContextDeleter {
    void operator()(gguf_context *context) const
    {
        gguf_free(context);
    }
};
// Defined out of line: llama.cpp's chat support is private to the engines library.
struct ChatTemplatesDeleter {
    void operator()(common_chat_templates *templates) const;
};

using LlamaModelPtr = std::unique_ptr<llama_model, LlamaModelDeleter>;
using LlamaContextPtr = std::unique_ptr<llama_context, LlamaContextDeleter>;
// A sampler chain owns the samplers added to it.
using LlamaSamplerPtr = std::unique_ptr<llama_sampler, LlamaSamplerDeleter>;
using GgufContextPtr = std::unique_ptr<gguf_context, GgufContextDeleter>;
using ChatTemplatesPtr = std::unique_ptr<common_chat_templates, ChatTemplatesDeleter>;
