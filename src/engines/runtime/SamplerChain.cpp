#include "engines/runtime/SamplerChain.h"

#include <algorithm>

namespace
{

bool applies(const std::optional<float> &penalty, int window)
{
    return penalty.has_value() && *penalty != 0.0f && window > 0;
}

} // namespace

int penaltyWindow(const GenerateParameters &p)
{
    int window = 0;
    if (applies(p.repetitionPenalty, p.repetitionContextSize))
        window = std::max(window, p.repetitionContextSize);
    if (applies(p.presencePenalty, p.presenceContextSize))
        window = std::max(window, p.presenceContextSize);
    if (applies(p.frequencyPenalty, p.frequencyContextSize))
        window = std::max(window, p.frequencyContextSize);
    return window;
}

LlamaSamplerPtr makeSamplerChain(const GenerateParameters &p, int32_t vocabularySize, uint32_t seed)
{
    llama_sampler_chain_params chainParams = llama_sampler_chain_default_params();
    chainParams.no_perf = true;
    LlamaSamplerPtr chain(llama_sampler_chain_init(chainParams));

    // One penalties sampler per penalty, so that each keeps its own window.
    if (applies(p.repetitionPenalty, p.repetitionContextSize))
        llama_sampler_chain_add(chain.get(),
                                llama_sampler_init_penalties(vocabularySize, p.repetitionContextSize, *p.repetitionPenalty, 0.0f, 0.0f));
    if (applies(p.presencePenalty, p.presenceContextSize))
        llama_sampler_chain_add(chain.get(),
                                llama_sampler_init_penalties(vocabularySize, p.presenceContextSize, 1.0f, 0.0f, *p.presencePenalty));
    if (applies(p.frequencyPenalty, p.frequencyContextSize))
        llama_sampler_chain_add(chain.get(),
                                llama_sampler_init_penalties(vocabularySize, p.frequencyContextSize, 1.0f, *p.frequencyPenalty, 0.0f));

    if (p.temperature <= 0.0f) {
        llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
        return chain;
    }
    if (p.topP > 0.0f && p.topP < 1.0f)
        llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(p.topP, 1));
    if (p.minP > 0.0f)
        llama_sampler_chain_add(chain.get(), llama_sampler_init_min_p(p.minP, 1));
    if (p.topK > 0)
        llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(p.topK));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(p.temperature));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(seed));
    return chain;
}
