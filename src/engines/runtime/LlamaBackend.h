#pragma once

#include "engines/runtime/LlamaHandles.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

// The process-wide side of llama.cpp: one backend initialisation, quiet logging for llama.cpp and
// mtmd alike (their info lines would otherwise mix with the engines' debug lines on standard
// output) and the thread count that new generation contexts use.
class LlamaBackend
{
public:
    // Idempotent and thread-safe; every runtime entry point calls it first.
    static void ensureInitialized();

    // Threads for evaluating prompts, generating and encoding images; 0 (the default) lets
    // threadCount() choose from usableCores().
    static void setThreadCount(int threads);
    [[nodiscard]] static int threadCount();
    // The cores this process may keep busy now: the physical cores among the processors its
    // affinity mask allows (performance cores only on a hybrid processor), no more than a cgroup
    // CPU quota (cpu.max) gives it. At least 1.
    [[nodiscard]] static int usableCores();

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

    // Maps the GGUF at `path` (only its vocabulary when `vocabularyOnly`). The mapping outlives the
    // file's name, so the file may be removed once loaded, but it must not be changed. Every layer
    // goes to `device`, or all stays on the CPU backend when it is null. Throws ModelRuntimeError
    // with `failure`, in which %1 is the file's name and %2 llama.cpp's reason (": " and the
    // reason, or "." without one).
    [[nodiscard]] static LlamaModelPtr
    loadModelFile(const QString &path, bool vocabularyOnly, const QString &failure, ggml_backend_dev_t device = nullptr);

    // Asked with a model file's path before the runtime first reads its tensor data: a staged file
    // may still be arriving then. False ends the load. Without a gate every file is ready.
    static void setTensorDataGate(std::function<bool(const QString &path)> gate);
    [[nodiscard]] static bool awaitTensorData(const QString &path);

    // A model loaded in full from `path`, kept where a later loadedModel() of the same file finds it
    // for as long as it lives.
    static void publishLoadedModel(const QString &path, const std::shared_ptr<llama_model> &model);
    // The live model published for the file at `path` (the same file, unchanged), or null.
    [[nodiscard]] static std::shared_ptr<llama_model> loadedModel(const QString &path);

    // Reads only the header and metadata of the GGUF at `path`, not its tensor data. Throws
    // ModelRuntimeError with `failure`, in which %1 is the file's name.
    [[nodiscard]] static GgufContextPtr readMetadata(const QString &path, const QString &failure);
};
