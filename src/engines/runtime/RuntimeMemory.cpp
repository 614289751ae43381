/*
 * Keeps byte counts for each device and owns the contexts that are not generating: the idle ones
 * and at most one kept conversation. A context in use belongs to its caller and counts as active;
 * taking, returning or keeping it moves its bytes between the counts under one mutex. Contexts to
 * be freed are gathered in a Freed list declared before the lock, so that they are destroyed only
 * after the mutex is released.
 */
#include "engines/runtime/RuntimeMemory.h"

#include "engines/runtime/GenerationContext.h"

#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace
{

// Falls back to 8 GiB when the system gives no answer. The product is formed in 64 bits: 2097152
// pages of 4096 bytes already make 8589934592, too much for 32.
qint64 physicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && pageSize > 0 ? qint64(pages) * pageSize : qint64(8) * 1024 * 1024 * 1024;
}

// Bytes on one device. A context stands in one count at a time, and is subtracted by what bytes()
// returns at that moment, so that value must not change while it is counted.
struct Tally {
    qint64 active = 0;
    qint64 cached = 0;
    // The kept conversation, when it lives on this device.
    qint64 kept = 0;
};

struct State {
    std::mutex mutex;
    qint64 memoryLimit = physicalMemory();
    // Members are initialised in the order they are declared, so this must stay below memoryLimit.
    qint64 cacheLimit = memoryLimit;
    std::map<ggml_backend_dev_t, Tally> devices; // null: the CPU backend
    std::deque<std::unique_ptr<GenerationContext>> idle; // oldest first, all devices
    std::unique_ptr<GenerationContext> conversation;
};

State &state()
{
    // Never destroyed: idle contexts may outlive static destruction order guarantees.
    static State *s = new State;
    return *s;
}

using Freed = std::vector<std::unique_ptr<GenerationContext>>;

// Takes the oldest idle context of `device` out; the caller frees it outside the lock. False when
// the device has none.
bool evictOldest(State &s, ggml_backend_dev_t device, Freed &freed)
{
    for (auto it = s.idle.begin(); it != s.idle.end(); ++it) {
        if ((*it)->device() == device) {
            // Must come before the move, which leaves *it null.
            s.devices[device].cached -= (*it)->bytes();
            freed.push_back(std::move(*it));
            s.idle.erase(it);
            return true;
        }
    }
    return false;
}

void keepWithinCacheLimit(State &s, ggml_backend_dev_t device, Freed &freed)
{
    // With a limit of 100 and idle contexts of 40, 50 and 30 bytes, oldest first, freeing the 40
    // leaves 80 and ends the loop. Under a negative limit it ends once evictOldest() finds nothing
    // more.
    while (s.devices[device].cached > s.cacheLimit && evictOldest(s, device, freed)) { }
}

// Takes the kept conversation out; the caller frees it outside the lock.
void releaseConversation(State &s, Freed &freed)
{
    if (!s.conversation)
        return;
    s.devices[s.conversation->device()].kept -= s.conversation->bytes();
    freed.push_back(std::move(s.conversation));
}

} // namespace

// Frees nothing by itself: a lower limit takes effect at the next makeRoom().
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
    // Each device is held to the full limit, so two devices may together keep twice as much.
    for (auto &[device, tally] : s.devices)
        keepWithinCacheLimit(s, device, freed);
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
    // An idle context's device got its entry when the context was counted, so this reaches them
    // all.
    for (auto &[device, tally] : s.devices) {
        while (evictOldest(s, device, freed)) { }
    }
}

qint64 RuntimeMemory::cacheMemory()
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    qint64 cached = 0;
    for (const auto &[device, tally] : s.devices)
        cached += tally.cached;
    return cached;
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
    return s.conversation ? s.conversation->bytes() : 0;
}

void RuntimeMemory::dropConversation()
{
    State &s = state();
    Freed freed;
    std::lock_guard lock(s.mutex);
    releaseConversation(s, freed);
}

void RuntimeMemory::setConversationAside()
{
    State &s = state();
    Freed freed;
    std::lock_guard lock(s.mutex);
    if (!s.conversation)
        return;
    const ggml_backend_dev_t device = s.conversation->device();
    Tally &tally = s.devices[device];
    tally.kept -= s.conversation->bytes();
    tally.cached += s.conversation->bytes();
    // Joins as the newest, so the device's older idle contexts are freed before it.
    s.idle.push_back(std::move(s.conversation));
    keepWithinCacheLimit(s, device, freed);
}

std::unique_ptr<GenerationContext> RuntimeMemory::takeConversation(const void *owner)
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (!s.conversation || s.conversation->owner() != owner)
        return nullptr;
    Tally &tally = s.devices[s.conversation->device()];
    tally.kept -= s.conversation->bytes();
    tally.active += s.conversation->bytes();
    // The move leaves the slot null, which is how the other methods see that no conversation is
    // kept.
    return std::move(s.conversation);
}

void RuntimeMemory::keepConversation(std::unique_ptr<GenerationContext> context)
{
    if (!context)
        return;
    State &s = state();
    Freed freed;
    std::lock_guard lock(s.mutex);
    // The previous conversation is freed, not made idle, even when it has the same owner.
    releaseConversation(s, freed);
    Tally &tally = s.devices[context->device()];
    // The bytes must already be in active, through addActive() or one of the take calls, or the
    // count falls too low.
    tally.active -= context->bytes();
    tally.kept += context->bytes();
    s.conversation = std::move(context);
}

qint64 RuntimeMemory::deviceMemory(ggml_backend_dev_t device)
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    const auto found = s.devices.find(device);
    return found == s.devices.end() ? 0 : found->second.active + found->second.cached;
}

// Only counts, without checking the limit; makeRoom() has to come first for that.
void RuntimeMemory::addActive(qint64 bytes, ggml_backend_dev_t device)
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.devices[device].active += bytes;
}

std::unique_ptr<GenerationContext> RuntimeMemory::takeIdle(const void *owner, int contextSize, int batchSize, int kvType)
{
    const GenerationContext::Shape wanted{contextSize, batchSize, ggml_type(kvType)};
    State &s = state();
    std::lock_guard lock(s.mutex);
    // Searches from the oldest on, across all devices, and takes the first that fits.
    for (auto it = s.idle.begin(); it != s.idle.end(); ++it) {
        if ((*it)->owner() == owner && (*it)->fits(wanted)) {
            std::unique_ptr<GenerationContext> context = std::move(*it);
            s.idle.erase(it);
            Tally &tally = s.devices[context->device()];
            tally.cached -= context->bytes();
            tally.active += context->bytes();
            return context;
        }
    }
    return nullptr;
}

// Reserves nothing. What it evicts is destroyed by the time it returns, so the memory is free
// before the caller allocates.
void RuntimeMemory::makeRoom(qint64 bytes, ggml_backend_dev_t device)
{
    State &s = state();
    Freed freed;
    std::lock_guard lock(s.mutex);
    const Tally &tally = s.devices[device];
    // The tally is a reference, so each eviction shows in the next test. With a limit of 100,
    // active 60, cached 30, kept 20 and 10 wanted, the sum is 120; freeing the idle 30 gives 90
    // and the conversation stays. With active 80 it would still be 110, and the conversation would
    // go too.
    while (tally.active + tally.cached + tally.kept + bytes > s.memoryLimit && evictOldest(s, device, freed)) { }
    if (tally.active + tally.cached + tally.kept + bytes > s.memoryLimit && s.conversation && s.conversation->device() == device)
        releaseConversation(s, freed);
}

void RuntimeMemory::putIdle(std::unique_ptr<GenerationContext> context)
{
    if (!context)
        return;
    State &s = state();
    Freed freed;
    std::lock_guard lock(s.mutex);
    const ggml_backend_dev_t device = context->device();
    Tally &tally = s.devices[device];
    tally.active -= context->bytes();
    // Freed at once: queued as the newest, it would push out the device's older contexts before
    // going itself.
    if (context->bytes() > s.cacheLimit) {
        freed.push_back(std::move(context));
        return;
    }
    tally.cached += context->bytes();
    s.idle.push_back(std::move(context));
    keepWithinCacheLimit(s, device, freed);
}

// Owners are compared by address alone, so this must run before the address can be used again; a
// context left behind would pass for the new owner's. Contexts in use are not reached from here.
void RuntimeMemory::dropOwner(const void *owner)
{
    State &s = state();
    Freed freed;
    std::lock_guard lock(s.mutex);
    for (auto it = s.idle.begin(); it != s.idle.end();) {
        if ((*it)->owner() == owner) {
            s.devices[(*it)->device()].cached -= (*it)->bytes();
            freed.push_back(std::move(*it));
            // Erasing from a deque invalidates its iterators, so the loop goes on from the one
            // returned.
            it = s.idle.erase(it);
        } else {
            ++it;
        }
    }
    if (s.conversation && s.conversation->owner() == owner)
        releaseConversation(s, freed);
}
