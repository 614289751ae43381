#pragma once

#include "engines/runtime/LlamaHandles.h"
#include "engines/runtime/Tokenizer.h"

#include <QtGlobal>

// The per-generation buffers of one model: a llama.cpp context with its key-value cache. Made
// for a generation, then kept idle for the next one within the cache limit (RuntimeMemory).
class GenerationContext
{
public:
    struct Shape {
        int contextSize = 0;
        int batchSize = 0;
        ggml_type kvType = GGML_TYPE_F16;
    };

    GenerationContext(LlamaContextPtr context, const void *owner, ggml_backend_dev_t device, const Shape &shape, qint64 bytes);

    [[nodiscard]] llama_context *get() const
    {
        return m_context.get();
    }
    // The model the context belongs to; idle contexts are only reused by their own model.
    [[nodiscard]] const void *owner() const
    {
        return m_owner;
    }
    // Where its model lives, which is where its buffers count (null: the CPU backend).
    [[nodiscard]] ggml_backend_dev_t device() const
    {
        return m_device;
    }
    // Estimated size of the buffers, for the memory and cache limits.
    [[nodiscard]] qint64 bytes() const
    {
        return m_bytes;
    }
    [[nodiscard]] const Shape &shape() const
    {
        return m_shape;
    }
    // Whether this context can serve a generation that needs `wanted` (a larger context will do).
    [[nodiscard]] bool fits(const Shape &wanted) const;

    // The tokens whose keys and values the cache holds, from position 0 on; empty when the cache
    // is empty or its content is not known token by token.
    [[nodiscard]] const TokenIds &evaluatedTokens() const
    {
        return m_evaluated;
    }
    void setEvaluatedTokens(TokenIds tokens)
    {
        m_evaluated = std::move(tokens);
    }

private:
    LlamaContextPtr m_context;
    const void *m_owner;
    ggml_backend_dev_t m_device;
    Shape m_shape;
    qint64 m_bytes;
    TokenIds m_evaluated;
};
