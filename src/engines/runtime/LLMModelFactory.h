#pragma once

#include "engines/runtime/ModelContainer.h"
#include "engines/runtime/TokenizerLoader.h"

#include <QString>

#include <memory>

// The factory for text-only language models: loads a container from a local folder that holds
// the model's GGUF. The weights are read into memory and the tokenizer comes from the caller's
// loader, so the container no longer needs the folder once the load has returned.
class LLMModelFactory
{
public:
    [[nodiscard]] static LLMModelFactory &shared();

    // Blocking; call it off the main thread. Throws ModelRuntimeError, or the loader's error.
    [[nodiscard]] std::shared_ptr<ModelContainer> loadContainer(const QString &directory, TokenizerLoader &tokenizerLoader) const;

private:
    LLMModelFactory() = default;
};
