#pragma once

#include <QString>

#include <chrono>

// The process-wide side of llama.cpp: one backend initialisation, quiet logging for llama.cpp and
// mtmd alike (their info lines would otherwise mix with the engines' debug lines on standard
// output), and the end of the runtime's work when the program closes.
class LlamaBackend
{
public:
    // Idempotent and thread-safe; every runtime entry point calls it first.
    static void ensureInitialized();

    // The first error line llama.cpp or mtmd logged on this thread since clearLastError(), so that
    // a failed call can say why.
    [[nodiscard]] static QString takeLastError();
    // Forgets the last error line before a call whose failure will be reported.
    static void clearLastError();

    // Ends the runtime's work before the process ends, so no model thread computes while the
    // program's statics go: generations in flight stop at their next token or evaluation, new ones
    // fail at once, and this returns when none runs (or after `timeout`).
    static void stopAllWork(std::chrono::milliseconds timeout);
    [[nodiscard]] static bool isStopping();
    // For tests: lets work start again after stopAllWork().
    static void resumeWork();

    // Held by each generation for its whole run; throws ModelRuntimeError once work has stopped.
    class Work
    {
    public:
        Work();
        ~Work();
        Work(const Work &) = delete;
        Work &operator=(const Work &) = delete;
    };
};
