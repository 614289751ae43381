#pragma once

#include <gguf.h>
#include <llama.h>

#include <memory>

struct common_chat_templates;
// Defined out of line: llama.cpp's chat support is private to the engines library.
void freeChatTemplates(common_chat_templates *templates);

// Frees a llama.cpp object with the call that matches it.
template<auto free>
struct FreeWith {
    template<typename T>
    void operator()(T *object) const
    {
        free(object);
    }
};

// Owning handles for llama.cpp's objects.
using LlamaModelPtr = std::unique_ptr<llama_model, FreeWith<llama_model_free>>;
using LlamaContextPtr = std::unique_ptr<llama_context, FreeWith<llama_free>>;
// A sampler chain owns the samplers added to it.
using LlamaSamplerPtr = std::unique_ptr<llama_sampler, FreeWith<llama_sampler_free>>;
using GgufContextPtr = std::unique_ptr<gguf_context, FreeWith<gguf_free>>;
using ChatTemplatesPtr = std::unique_ptr<common_chat_templates, FreeWith<freeChatTemplates>>;
