#pragma once

#include "engines/runtime/Tokenizer.h"

// What one generation produced, with its timings.
struct GenerateResult {
    enum class StopReason {
        endOfGeneration, // the model produced an end-of-generation token (not in `tokens`)
        tokenLimit, // maxTokens new tokens
        callback, // the token callback asked to stop
        contextFull, // no room left for another position
    };

    TokenIds tokens;
    int promptTokenCount = 0;
    // Prompt tokens found in the kept conversation's cache and not evaluated again.
    int reusedPromptTokenCount = 0;
    StopReason stopReason = StopReason::endOfGeneration;
    // Seconds spent evaluating the prompt (its new tokens only, with reuse).
    double promptTime = 0;
    // Seconds from the end of the prompt's evaluation to the last token.
    double generateTime = 0;

    [[nodiscard]] double tokensPerSecond() const
    {
        return generateTime > 0 ? double(tokens.size()) / generateTime : 0;
    }
};
