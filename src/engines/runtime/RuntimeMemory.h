#pragma once

#include <QtGlobal>

#include <memory>

class GenerationContext;
typedef struct ggml_backend_device *ggml_backend_dev_t;

// The runtime's memory settings, process-wide as MLX's allocator settings are: whichever engine
// sets a limit sets it for every model, and the last setting wins. The two limits are independent.
//
// Both limits apply to each device on its own, to what lives there: a model on a GPU, with its
// projector and contexts, counts against the GPU; a model on the CPU backend against the computer's
// memory (device null).
//
// - Memory limit: when a new generation context would bring the loaded models, contexts in use and
//   idle contexts of its device above it, idle contexts of that device are freed first (oldest
//   first). The limit is relaxed: if that is not enough, the allocation still goes ahead.
// - Cache limit: idle generation contexts of a device are kept for reuse while their total stays
//   within it; beyond it the oldest are freed.
// - Clear cache: frees every idle generation context now. Contexts in use are not touched.
// - Kept conversation: at most one context whose key-value cache holds the last conversation
//   evaluated with prompt reuse, so that the next request evaluates only what is new. It is
//   live data, not an idle buffer: clear cache and the cache limit leave it alone. It goes when
//   a new context would pass the memory limit (after the idle ones), when another model
//   keeps a conversation, and when its model goes away; when another model loads it becomes idle.
//
// Both limits start at the machine's physical memory. Thread-safe.
class RuntimeMemory
{
public:
    // Each setter returns the previous value.
    static qint64 setMemoryLimit(qint64 bytes);
    [[nodiscard]] static qint64 memoryLimit();
    static qint64 setCacheLimit(qint64 bytes);
    [[nodiscard]] static qint64 cacheLimit();
    static void clearCache();

    // Idle generation contexts, on every device.
    [[nodiscard]] static qint64 cacheMemory();
    [[nodiscard]] static int idleContextCount();
    // The kept conversation's context; 0 when none is kept.
    [[nodiscard]] static qint64 conversationMemory();
    static void dropConversation();
    // The kept conversation, if any, joins the idle contexts: a model that loads takes its memory
    // when it needs it (idle contexts go first), and its own model can still reuse the context.
    static void setConversationAside();
    // Models and contexts, in use, idle or kept, on `device`.
    [[nodiscard]] static qint64 deviceMemory(ggml_backend_dev_t device);

    // The rest is for the runtime itself.
    static void addActive(qint64 bytes, ggml_backend_dev_t device);
    // An idle context of `owner` whose shape fits, now counted as active; null when none.
    [[nodiscard]] static std::unique_ptr<GenerationContext> takeIdle(const void *owner, int contextSize, int batchSize, int kvType);
    // Frees idle contexts of `device`, then the kept conversation when it lives there, while
    // `bytes` more there would exceed the memory limit.
    static void makeRoom(qint64 bytes, ggml_backend_dev_t device);
    // A context whose generation ended: kept idle within the cache limit, or freed.
    static void putIdle(std::unique_ptr<GenerationContext> context);
    // The kept conversation when it belongs to `owner`, now counted as active; null otherwise
    // (another model's stays).
    [[nodiscard]] static std::unique_ptr<GenerationContext> takeConversation(const void *owner);
    // Keeps a context that is in use as the conversation, in place of the one kept before.
    static void keepConversation(std::unique_ptr<GenerationContext> context);
    // Frees the idle contexts and the kept conversation of a model that is going away.
    static void dropOwner(const void *owner);
};
