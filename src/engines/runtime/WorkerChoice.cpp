#include "engines/runtime/WorkerChoice.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace
{

// Other work from which a core counts as taken (in cores): the desktop's own stirrings,
// spread thinly over all processors, stay below it; a busy thread, even half the time, does not.
constexpr double kTakenFrom = 0.5;

// Our workers waited so little that the others were not held back by them.
constexpr double kUncontended = 0.97;
// Below this much running (processors' worth) our workers' waits say little: a thread that wakes
// for a moment may wait for a processor on a machine that has room.
constexpr double kTellingOwnBusy = 0.25;

bool hybrid(const CpuFigures &figures)
{
    const auto efficiency = [](const CpuFigures::Processor &processor) {
        return processor.efficiency;
    };
    return std::any_of(figures.processors.begin(), figures.processors.end(), efficiency)
        && !std::all_of(figures.processors.begin(), figures.processors.end(), efficiency);
}

// Whether the workers go to this processor: efficiency cores harm lockstep work (llama.cpp's own
// count leaves them out too).
bool forWorkers(const CpuFigures::Processor &processor, bool isHybrid)
{
    return !isHybrid || !processor.efficiency;
}

} // namespace

int quietWorkers(const CpuFigures &figures)
{
    const bool isHybrid = hybrid(figures);
    std::set<int> cores;
    for (const CpuFigures::Processor &processor : figures.processors) {
        if (forWorkers(processor, isHybrid))
            cores.insert(processor.core);
    }
    int workers = cores.empty() ? 1 : int(cores.size());
    if (figures.defaultThreads > 0)
        workers = std::min(workers, figures.defaultThreads);
    // A share below one processor still runs one worker; a fraction above a whole one would only
    // be throttled at the end of each period.
    if (figures.quota > 0)
        workers = std::min(workers, std::max(1, int(std::floor(figures.quota + 1e-6))));
    return std::max(1, workers);
}

int chooseWorkers(const CpuFigures &figures)
{
    const bool isHybrid = hybrid(figures);
    std::set<int> cores;
    double busy = 0;
    for (const CpuFigures::Processor &processor : figures.processors) {
        if (!forWorkers(processor, isHybrid))
            continue;
        cores.insert(processor.core);
        busy += std::clamp(processor.busy, 0.0, 1.0);
    }
    // What the others ran is what they got; beside our workers they got less than they wanted,
    // and in the same proportion as our threads (the scheduler shares a processor evenly), so
    // their demand is what they got over the share our threads got.
    double others = std::max(0.0, busy - std::max(0.0, figures.ownBusy));
    if (figures.ownBusy >= kTellingOwnBusy && figures.ownShare > 0 && figures.ownShare < kUncontended)
        others /= figures.ownShare;
    if (figures.othersNow >= 0)
        others = std::min(others, figures.othersNow);
    const int taken = int(std::floor(others + 1.0 - kTakenFrom));
    const int free = int(cores.size()) - taken;
    return std::clamp(free, 1, quietWorkers(figures));
}
