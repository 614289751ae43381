#pragma once

#include <llama.h>

#include <memory>

// Owning handles for llama.cpp's objects; each frees its object with the matching call.
struct LlamaModelDeleter {
    void operator()(llama_model *model) const { llama_model_free(model); }
};
struct LlamaContextDeleter {
    void operator()(llama_context *context) const { llama_free(context); }
};
struct LlamaSamplerDeleter {
    void operator()(llama_sampler *sampler) const { llama_sampler_free(sampler); }
};

using LlamaModelPtr = std::unique_ptr<llama_model, LlamaModelDeleter>;
using LlamaContextPtr = std::unique_ptr<llama_context, LlamaContextDeleter>;
// A sampler chain owns the samplers added to it.
using LlamaSamplerPtr = std::unique_ptr<llama_sampler, LlamaSamplerDeleter>;
