#pragma once

#include "engines/runtime/GenerateParameters.h"
#include "engines/runtime/LlamaHandles.h"

#include <cstdint>
#include <random>
#include <vector>

// The one place where generation settings become llama.cpp samplers.
//
// Order, as the MLX runtime applies them: repetition, presence and frequency penalties, each over
// its own window of recent tokens (a penalty that is absent, 0 or has a window of 0 is left out);
// then greedy choice when the temperature is 0 or less; otherwise top-p (when 0 < p < 1), min-p
// (when > 0) and top-k (when > 0), all measured at temperature 1, then the temperature and a
// random draw seeded with `seed`.
//
// Prompt tokens count for the penalties: the generation feeds the last prompt tokens into the
// chain before the first sample, as the MLX runtime (and llama-completion) do, so a model is not
// free to repeat the end of its prompt.
[[nodiscard]] LlamaSamplerPtr makeSamplerChain(const GenerateParameters &parameters, int32_t vocabularySize, uint32_t seed);

// The longest penalty window of the settings: how many trailing prompt tokens the chain is given.
[[nodiscard]] int penaltyWindow(const GenerateParameters &parameters);

// Chooses tokens as the chain of makeSamplerChain() does, with the same seed giving the same
// random numbers, but without touching the whole vocabulary more than a few times: the penalties
// change only the tokens of their windows, the greedy choice is one pass for the maximum, and a
// draw is one pass for the maximum, one for the sum of exponentials (kept per block) and a pass
// over one block to find the drawn token. llama.cpp's chain sorts or normalises every token
// instead, which costs milliseconds a token over a large vocabulary.
//
// With a top-p, min-p or top-k cut it uses llama.cpp's chain itself (no engine sets one).
class TokenSampler
{
public:
    // `seed` as llama.cpp takes it: LLAMA_DEFAULT_SEED picks a fresh one.
    TokenSampler(const GenerateParameters &parameters, int32_t vocabularySize, uint32_t seed);

    // Counts a token, from the prompt or just chosen, in the penalty windows.
    void accept(llama_token token);
    // The next token from one row of logits (`vocabularySize` of them). It is not accepted.
    [[nodiscard]] llama_token sample(const float *logits);

private:
    struct Penalty {
        float repeat = 1.0f;
        float frequency = 0.0f;
        float presence = 0.0f;
        int window = 0;
        // The last `window` tokens, a ring whose oldest entry is at `next` once full.
        std::vector<llama_token> recent;
        size_t next = 0;
    };
    // A token whose logit the penalties changed.
    struct Changed {
        llama_token token;
        float logit;
    };

    void collectChanged(const float *logits);
    // Logits [first, first + count) with the penalised ones replaced, padded to whole vectors
    // with -infinity; points into the logits themselves when nothing is to change.
    const float *block(const float *logits, int32_t first, int32_t count);
    llama_token sampleGreedy(const float *logits);
    llama_token sampleDraw(const float *logits);

    int32_t m_vocabularySize;
    float m_temperature;
    std::vector<Penalty> m_penalties;
    std::mt19937 m_random;
    // Set when a cut needs llama.cpp's chain.
    LlamaSamplerPtr m_chain;
    std::vector<llama_token_data> m_candidates;

    std::vector<Changed> m_changed;
    std::vector<llama_token> m_windowTokens;
    std::vector<float> m_scratch;
    std::vector<float> m_exponentials;
    // Per block of the vocabulary: its largest logit and the sum of its exponentials.
    std::vector<float> m_blockLargest;
    std::vector<double> m_blockSums;
};
