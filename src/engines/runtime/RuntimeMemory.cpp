#include "RuntimeMemory.h"

#include "GenerationContext.h"

#include <unistd.h>

#include <deque>
#include <utility>
#include <mutex>
#include <vector>

namespace {

qint64 physicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && pageSize > 0 ? qint64(pages) * pageSize : qint64(8) * 1024 * 1024 * 1024;
}

struct State {
    std::mutex mutex;
    qint64 memoryLimit = physicalMemory();
    qint64 cacheLimit = memoryLimit;
    qint64 active = 0;
    qint64 cached = 0;
    std::deque<std::unique_ptr<GenerationContext>> idle; // oldest first
    std::unique_ptr<GenerationContext> conversation;
    qint64 conversationBytes = 0;
};

State &state()
{
    // Never destroyed: idle contexts may outlive static destruction order guarantees.
    static State *s = new State;
    return *s;
}

using Freed = std::vector<std::unique_ptr<GenerationContext>>;

// Takes the oldest idle context out; the caller frees it outside the lock.
void evictOldest(State &s, Freed &freed)
{
    s.cached -= s.idle.front()->bytes();
    freed.push_back(std::move(s.idle.front()));
    s.idle.pop_front();
}

// Takes the kept conversation out; the caller frees it outside the lock.
void releaseConversation(State &s, Freed &freed)
{
    if (!s.conversation)
        return;
    s.conversationBytes = 0;
    freed.push_back(std::move(s.conversation));
}

} // namespace

qint64 RuntimeMemory::setMemoryLimit(qint64 bytes)
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    return std::exchange(s.memoryLimit, bytes);
}

qint64 RuntimeMemory::memoryLimit()
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    return s.memoryLimit;
}

qint64 RuntimeMemory::setCacheLimit(qint64 bytes)
{
    State &s = state();
    Freed freed;
    std::lock_guard lock(s.mutex);
    const qint64 previous = std::exchange(s.cacheLimit, bytes);
    while (!s.idle.empty() && s.cached > s.cacheLimit)
        evictOldest(s, freed);
    return previous;
}

qint64 RuntimeMemory::cacheLimit()
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    return s.cacheLimit;
}

void RuntimeMemory::clearCache()
{
    State &s = state();
    Freed freed;
    std::lock_guard lock(s.mutex);
    while (!s.idle.empty())
        evictOldest(s, freed);
}

qint64 RuntimeMemory::cacheMemory()
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    return s.cached;
}

int RuntimeMemory::idleContextCount()
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    return int(s.idle.size());
}

qint64 RuntimeMemory::conversationMemory()
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    return s.conversationBytes;
}

void RuntimeMemory::dropConversation()
{
    State &s = state();
    Freed freed;
    std::lock_guard lock(s.mutex);
    releaseConversation(s, freed);
}

std::unique_ptr<GenerationContext> RuntimeMemory::takeConversation(const void *owner)
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (!s.conversation || s.conversation->owner() != owner)
        return nullptr;
    s.active += std::exchange(s.conversationBytes, 0);
    return std::move(s.conversation);
}

void RuntimeMemory::keepConversation(std::unique_ptr<GenerationContext> context)
{
    if (!context)
        return;
    State &s = state();
    Freed freed;
    std::lock_guard lock(s.mutex);
    releaseConversation(s, freed);
    s.active -= context->bytes();
    s.conversationBytes = context->bytes();
    s.conversation = std::move(context);
}

void RuntimeMemory::addActive(qint64 bytes)
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.active += bytes;
}

std::unique_ptr<GenerationContext> RuntimeMemory::takeIdle(const void *owner, int contextSize, int batchSize, int kvType)
{
    const GenerationContext::Shape wanted{contextSize, batchSize, ggml_type(kvType)};
    State &s = state();
    std::lock_guard lock(s.mutex);
    for (auto it = s.idle.begin(); it != s.idle.end(); ++it) {
        if ((*it)->owner() == owner && (*it)->fits(wanted)) {
            std::unique_ptr<GenerationContext> context = std::move(*it);
            s.idle.erase(it);
            s.cached -= context->bytes();
            s.active += context->bytes();
            return context;
        }
    }
    return nullptr;
}

void RuntimeMemory::makeRoom(qint64 bytes)
{
    State &s = state();
    Freed freed;
    std::lock_guard lock(s.mutex);
    while (!s.idle.empty() && s.active + s.cached + s.conversationBytes + bytes > s.memoryLimit)
        evictOldest(s, freed);
    if (s.active + s.cached + s.conversationBytes + bytes > s.memoryLimit)
        releaseConversation(s, freed);
}

void RuntimeMemory::putIdle(std::unique_ptr<GenerationContext> context)
{
    if (!context)
        return;
    State &s = state();
    Freed freed;
    std::lock_guard lock(s.mutex);
    s.active -= context->bytes();
    if (context->bytes() > s.cacheLimit) {
        freed.push_back(std::move(context));
        return;
    }
    s.cached += context->bytes();
    s.idle.push_back(std::move(context));
    while (s.cached > s.cacheLimit)
        evictOldest(s, freed);
}

void RuntimeMemory::dropOwner(const void *owner)
{
    State &s = state();
    Freed freed;
    std::lock_guard lock(s.mutex);
    for (auto it = s.idle.begin(); it != s.idle.end();) {
        if ((*it)->owner() == owner) {
            s.cached -= (*it)->bytes();
            freed.push_back(std::move(*it));
            it = s.idle.erase(it);
        } else {
            ++it;
        }
    }
    if (s.conversation && s.conversation->owner() == owner)
        releaseConversation(s, freed);
}
