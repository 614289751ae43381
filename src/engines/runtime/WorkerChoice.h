#pragma once

#include <vector>

// What the kernel tells about the processors over the last short interval, as the worker count is
// chosen from it: recorded by WorkerCount's sampler, or written out by hand in tests.
struct CpuFigures {
    struct Processor {
        // Processors with the same core are hyper-threads of one core.
        int core = 0;
        // An efficiency core of a hybrid processor.
        bool efficiency = false;
        // Share of the interval it ran anything, ours included (0 to 1).
        double busy = 0;
    };
    // The processors the affinity mask allows.
    std::vector<Processor> processors;
    // Processors' worth of time the cgroup CPU quota grants; 0 without a quota.
    double quota = 0;
    // Processors' worth of time our workers ran (the threads that run a model and those they start).
    double ownBusy = 0;
    // Of the time our workers wanted a processor, the share they got one (run time over run time
    // plus run-queue delay); 1 when they did not wait or did not run.
    double ownShare = 1;
    // llama.cpp's own default worker count, a cap on the choice; 0 for none.
    int defaultThreads = 0;
    // Threads other than our workers runnable at the moment the choice is made (the whole
    // system's, so it may count some outside the affinity mask); negative when not read. The
    // interval may end in a burst that is over: what runs now bounds what it says.
    double othersNow = -1;
};

// The worker count for the next evaluation: one per core that the affinity, the quota and llama.cpp's
// default allow (only performance cores on a hybrid processor) and that other work (other programs,
// and our own threads that are not workers, such as the window's drawing) leaves free,
// at least one. The workers meet at a barrier after every operation, so a worker sharing its core
// with a busy program holds up all the others: a core that others keep busy part of the time
// counts as taken.
[[nodiscard]] int chooseWorkers(const CpuFigures &figures);

// The cores chooseWorkers() gives when nothing else runs.
[[nodiscard]] int quietWorkers(const CpuFigures &figures);
