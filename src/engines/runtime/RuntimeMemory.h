#pragma once

#include <QtGlobal>

#include <memory>

class GenerationContext;

// The runtime's memory settings, process-wide as MLX's allocator settings are: whichever engine
// sets a limit sets it for every model, and the last setting wins. The two limits are independent.
//
// - Memory limit: when a new generation context would bring loaded models, contexts in use and
//   idle contexts above it, idle contexts are freed first (oldest first). The limit is relaxed:
//   if that is not enough, the allocation still goes ahead.
// - Cache limit: idle generation contexts are kept for reuse while their total stays within it;
//   beyond it the oldest are freed.
// - Clear cache: frees every idle generation context now. Contexts in use are not touched.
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

    // Idle generation contexts.
    [[nodiscard]] static qint64 cacheMemory();
    [[nodiscard]] static int idleContextCount();

    // The rest is for the runtime itself.
    static void addActive(qint64 bytes);
    // An idle context of `owner` whose shape fits, now counted as active; null when none.
    [[nodiscard]] static std::unique_ptr<GenerationContext> takeIdle(const void *owner, int contextSize, int batchSize, int kvType);
    // Frees idle contexts while `bytes` more would exceed the memory limit.
    static void makeRoom(qint64 bytes);
    // A context whose generation ended: kept idle within the cache limit, or freed.
    static void putIdle(std::unique_ptr<GenerationContext> context);
    // Frees the idle contexts of a model that is going away.
    static void dropOwner(const void *owner);
};
