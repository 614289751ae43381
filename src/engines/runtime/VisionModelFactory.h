#pragma once

#include "engines/runtime/ModelContainer.h"
#include "engines/runtime/TokenizerLoader.h"

#include <QString>

#include <memory>

// The factory for vision-language models: loads a container from a local folder that holds the
// language model's GGUF and its vision projector's GGUF (architecture "clip"). Both are read into
// memory and the tokenizer comes from the caller's loader, so the container no longer needs the
// folder once the load has returned. The container's input processor takes images
// (VisionInputProcessor).
class VisionModelFactory
{
public:
    [[nodiscard]] static VisionModelFactory &shared();

    // Blocking; call it off the main thread. Throws ModelRuntimeError, or the loader's error.
    [[nodiscard]] std::shared_ptr<ModelContainer> loadContainer(const QString &directory, TokenizerLoader &tokenizerLoader) const;

private:
    VisionModelFactory() = default;
};
