/*
 * Pairs a llama.cpp context with the shape and byte count given at its creation, so a later
 * request can be checked against them.
 */
#include "engines/runtime/GenerationContext.h"

GenerationContext::GenerationContext(LlamaContextPtr context,
                                     const void *owner,
                                     ggml_backend_dev_t device,
                                     const Shape &shape,
                                     qint64 bytes)
    : m_context(std::move(context))
    , m_owner(owner)
    , m_device(device)
    , m_shape(shape)
    , m_bytes(bytes)
{
}

bool GenerationContext::fits(const Shape &wanted) const
{
    // Only the context size may be larger; with equal batch size and type, 8192 positions serve a
    // request for 4096.
    return m_shape.contextSize >= wanted.contextSize && m_shape.batchSize == wanted.batchSize && m_shape.kvType == wanted.kvType;
}
