#pragma once

#include "Tokenizer.h"

#include <QString>

#include <functional>
#include <memory>

// Supplied by the caller of a model factory: gives the runtime the tokenizer of the model in a
// folder. Called on the factory's loading thread while the folder exists; throws on failure.
class TokenizerLoader
{
public:
    virtual ~TokenizerLoader() = default;

    [[nodiscard]] virtual std::shared_ptr<const Tokenizer> load(const QString &directory) = 0;
};

// What both model factories do: runs `loadWeights` on this thread while `tokenizerLoader` reads the
// tokenizer from `directory` on another (a large vocabulary takes about as long as the weights of
// a small model), and returns the tokenizer. The loader is done with the folder before this
// returns or throws; an error of `loadWeights` wins over the loader's.
[[nodiscard]] std::shared_ptr<const Tokenizer>
loadTokenizerBeside(TokenizerLoader &tokenizerLoader, const QString &directory, const std::function<void()> &loadWeights);
