#pragma once

#include "engines/runtime/LlamaHandles.h"

#include <QString>

#include <functional>
#include <memory>

// The model files the runtime reads: loads through llama.cpp, the gate a staged file's tensor data
// waits behind, and the models already loaded, so that a second reader of the same file shares one
// mapping.
class LoadedModels
{
public:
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
