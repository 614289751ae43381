#pragma once

#include <llama.h>

// How many threads evaluate prompts, generate and encode images. Chosen from what the processor
// has free now: a sampler in the background keeps the kernel's figures of the last interval (a
// tenth of a second as a request starts, then a quarter while workers run, a second between
// requests; WorkerChoice.h decides from them),
// and a request's choice also counts the threads runnable at that moment, so asking costs no wait.
// A running generation follows load that comes or goes between two evaluations. A request that
// starts with fewer workers than the quiet machine gives is watched for its first milliseconds:
// when the threads that held it back stop (another program's burst that was just ending, its
// threads spinning a moment longer), its evaluation starts again with more (restartWanted()).
class WorkerCount
{
public:
    // A fixed count; 0 (the default) lets the processor's load choose.
    static void setThreadCount(int threads);
    // The fixed count, or the choice for the calling thread's affinity mask from the latest figures
    // and the threads runnable now; a request's count.
    [[nodiscard]] static int threadCount();
    // The choice when nothing else runs: llama.cpp's own default, within the calling thread's
    // affinity mask and the cgroup's CPU quota. At least 1.
    [[nodiscard]] static int usableCores();
    // Gives `context` the current count before its next evaluation, if it changed, from figures
    // gathered after the calling thread's count was last chosen.
    static void follow(llama_context *context);
    // Whether the calling thread's evaluation, marked by a Restartable, should stop so that
    // follow() gives it more workers and it runs again (a watch found more free, or the fixed
    // count was raised); asked by llama.cpp between operations.
    [[nodiscard]] static bool restartWanted();
    // While one lives, restartWanted() may stop the calling thread's evaluations: only where the
    // caller runs one again after a stop (llama.cpp takes a stopped batch back out of the cache).
    class Restartable
    {
    public:
        Restartable();
        ~Restartable();
        Restartable(const Restartable &) = delete;
        Restartable &operator=(const Restartable &) = delete;
    };
    // Starts the sampler unless a fixed count is set, so the first request finds current figures.
    static void startSampling();
    // Marks the calling thread, and the workers it starts from now on, as a model's: their work is
    // ours, everything else that runs (our other threads too) is load beside it.
    static void nameWorkerThread();
};
