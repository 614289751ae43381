#pragma once

#include "engines/runtime/Tokenizer.h"

#include <QString>

#include <memory>

// Supplied by the caller of a model factory: gives the runtime the tokenizer of the model in a
// folder. Called on the factory's loading thread while the folder exists; throws on failure.
class TokenizerLoader
{
public:
    virtual ~TokenizerLoader() = default;

    [[nodiscard]] virtual std::shared_ptr<const Tokenizer> load(const QString &directory) = 0;
};
