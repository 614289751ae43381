#pragma once

#include "engines/common/WrappedTokenizer.h"
#include "engines/runtime/TokenizerLoader.h"

#include <QString>

// The application's tokenizer loader: reads the tokenizer from the local folder the runtime is
// loading from (the staging folder) and nowhere else; llama.cpp's vocabulary of the GGUF in it,
// with no weights, stands in for the tokenizer library. Both engines use this one loader.
class DirectTokenizerLoader final : public TokenizerLoader
{
public:
    using WrappedTokenizer = ::WrappedTokenizer;

    explicit DirectTokenizerLoader(QString directory)
        : m_directory(std::move(directory))
    {
    }

    // The staging folder of the load that made this loader; load() reads the folder it is given.
    [[nodiscard]] const QString &directory() const
    {
        return m_directory;
    }

    // Always a WrappedTokenizer. Throws ModelRuntimeError when the folder holds no readable
    // tokenizer.
    [[nodiscard]] std::shared_ptr<const Tokenizer> load(const QString &directory) override;

private:
    QString m_directory;
};
