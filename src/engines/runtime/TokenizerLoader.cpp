#include "TokenizerLoader.h"

#include <future>

std::shared_ptr<const Tokenizer>
loadTokenizerBeside(TokenizerLoader &tokenizerLoader, const QString &directory, const std::function<void()> &loadWeights)
{
    std::future<std::shared_ptr<const Tokenizer>> tokenizing = std::async(std::launch::async, [&tokenizerLoader, directory] {
        return tokenizerLoader.load(directory);
    });
    try {
        loadWeights();
    } catch (...) {
        // The loader must be done with the folder before the caller removes it.
        tokenizing.wait();
        throw;
    }
    return tokenizing.get();
}
