/*
 * Turns a user input into token ids through the shared tokenizer, taking one of two paths by the
 * kind of prompt, and refuses images before any tokenizing.
 */
#include "engines/runtime/LLMInputProcessor.h"

#include "engines/runtime/ModelRuntimeError.h"

LLMInputProcessor::LLMInputProcessor(std::shared_ptr<const Tokenizer> tokenizer)
    : m_tokenizer(std::move(tokenizer))
{
}

LMInput LLMInputProcessor::prepare(const UserInput &input) const
{
    if (!input.images.isEmpty())
        throw ModelRuntimeError(QStringLiteral("This model does not take images."));
    LMInput prepared;
    if (const auto *text = std::get_if<QString>(&input.prompt))
        prepared.tokens = m_tokenizer->encode(*text, true);
    else
        prepared.tokens = m_tokenizer->applyChatTemplate(std::get<QList<QVariantMap>>(input.prompt), input.tools, input.additionalContext);
    // Equals the token count, since `evaluate` stays unset here and each token takes one position.
    prepared.positions = llama_pos(prepared.tokens.size());
    return prepared;
}
