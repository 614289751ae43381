#pragma once

#include "engines/runtime/InputProcessor.h"

#include <memory>

class Tokenizer;

// The input processor of text-only models: plain text is encoded with the special tokens the
// vocabulary adds (its begin-of-sequence token), messages go through the chat template.
class LLMInputProcessor final : public InputProcessor
{
public:
    explicit LLMInputProcessor(std::shared_ptr<const Tokenizer> tokenizer);

    [[nodiscard]] LMInput prepare(const UserInput &input) const override;

private:
    std::shared_ptr<const Tokenizer> m_tokenizer;
};
