#pragma once

#include "engines/runtime/Tokenizer.h"

#include <llama.h>

#include <functional>

// A prepared input: what generate() evaluates before sampling.
struct LMInput {
    // The prompt's text tokens; for a text model, the whole prompt.
    TokenIds tokens;
    // Set by processors whose prompt is more than text tokens (images): evaluates the prompt into
    // the empty context from position 0, at most `batchSize` positions per decode, and returns
    // the number of positions used. Throws on failure.
    std::function<llama_pos(llama_context *context, int batchSize)> evaluate;
    // Positions the prompt takes in the context; for text, the number of tokens.
    llama_pos positions = 0;

    [[nodiscard]] llama_pos promptPositions() const
    {
        return evaluate ? positions : llama_pos(tokens.size());
    }
};
