#include "engines/runtime/SamplerChain.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

namespace
{

// Tokens per block of the draw's sums: small enough that the drawn block's second look is
// cheap, large enough that the per-block work is nothing beside the vocabulary.
constexpr int32_t kBlock = 1024;

constexpr int32_t kLanes = 8;
static_assert(kBlock % kLanes == 0);

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// The two loops below run over the whole vocabulary for every token. They are written over
// vectors of eight floats, which the compiler maps onto AVX2 where the processor has it (a
// second copy of each, chosen when the program starts) and onto pairs of SSE2 or NEON registers
// elsewhere. Vectors never cross a function boundary: their calling convention depends on the
// instruction set.
#if defined(__x86_64__)
#define VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VECTOR_CLONES
#endif

// The largest of `count` values (a multiple of kLanes); NaN counts as nothing.
VECTOR_CLONES float maximum(const float *values, int32_t count)
{
    using Floats = float __attribute__((vector_size(kLanes * sizeof(float))));
    Floats best = Floats{} + kMinusInfinity;
    for (int32_t i = 0; i < count; i += kLanes) {
        Floats v;
        std::memcpy(&v, values + i, sizeof v);
        best = v > best ? v : best;
    }
    float result = best[0];
    for (int i = 1; i < kLanes; ++i)
        result = best[i] > result ? best[i] : result;
    return result;
}

// Writes e^((v - shift) * scale) of `count` values (a multiple of kLanes) to `out` and returns
// their sum. Exact to a few float roundings for exponents of 0 and below: the exponent is split
// into a multiple of ln 2 and a remainder of at most ln 2 / 2, whose e^r is a degree-6
// polynomial. Below -87, where a float's e^x underflows, and for NaN, the result is 0.
VECTOR_CLONES double exponentials(const float *values, int32_t count, float shift, float scale, float *out)
{
    using Floats = float __attribute__((vector_size(kLanes * sizeof(float))));
    using Ints = int32_t __attribute__((vector_size(kLanes * sizeof(float))));
    // Adding and removing 1.5 * 2^23 rounds to an integer, which the low bits then hold.
    constexpr float kShifter = 12582912.0f;
    const Ints shifterBits = Ints(Floats{} + kShifter);
    Floats sum{};
    for (int32_t i = 0; i < count; i += kLanes) {
        Floats x;
        std::memcpy(&x, values + i, sizeof x);
        x = (x - shift) * scale;
        const Ints live = x >= -87.0f;
        const Floats shifted = x * 1.44269504088896341f + kShifter;
        const Floats n = shifted - kShifter;
        const Floats r = x - n * 0.693359375f - n * -2.12194440e-4f;
        Floats p = Floats{} + 1.9875691500e-4f;
        p = p * r + 1.3981999507e-3f;
        p = p * r + 8.3334519073e-3f;
        p = p * r + 4.1665795894e-2f;
        p = p * r + 1.6666665459e-1f;
        p = p * r + 5.0000001201e-1f;
        p = p * r * r + r + 1.0f;
        // 2^n from its exponent bits; out of range (x < -87) the mask clears whatever it gives.
        const Floats power = Floats((Ints(shifted) - shifterBits + 127) << 23);
        const Floats e = Floats(Ints(p * power) & live);
        std::memcpy(out + i, &e, sizeof e);
        sum += e;
    }
    double total = 0;
    for (int i = 0; i < kLanes; ++i)
        total += sum[i];
    return total;
}

int32_t roundUpToLanes(int32_t count)
{
    return (count + kLanes - 1) / kLanes * kLanes;
}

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

TokenSampler::TokenSampler(const GenerateParameters &p, int32_t vocabularySize, uint32_t seed)
    : m_vocabularySize(vocabularySize)
    , m_temperature(p.temperature)
    , m_random(seed == LLAMA_DEFAULT_SEED ? std::random_device()() : seed)
{
    if ((p.topP > 0.0f && p.topP < 1.0f) || p.minP > 0.0f || p.topK > 0) {
        m_chain = makeSamplerChain(p, vocabularySize, seed);
        return;
    }
    // The same penalties, in the same order, as makeSamplerChain() adds.
    const auto add = [this](int window, float repeat, float frequency, float presence) {
        if (window <= 0 || (repeat == 1.0f && frequency == 0.0f && presence == 0.0f))
            return;
        Penalty penalty;
        penalty.repeat = repeat;
        penalty.frequency = frequency;
        penalty.presence = presence;
        penalty.window = window;
        penalty.recent.reserve(size_t(window));
        m_penalties.push_back(std::move(penalty));
    };
    if (applies(p.repetitionPenalty, p.repetitionContextSize))
        add(p.repetitionContextSize, *p.repetitionPenalty, 0.0f, 0.0f);
    if (applies(p.presencePenalty, p.presenceContextSize))
        add(p.presenceContextSize, 1.0f, 0.0f, *p.presencePenalty);
    if (applies(p.frequencyPenalty, p.frequencyContextSize))
        add(p.frequencyContextSize, 1.0f, *p.frequencyPenalty, 0.0f);
    m_scratch.resize(kBlock);
    m_exponentials.resize(kBlock);
    m_blockSums.resize(size_t((vocabularySize + kBlock - 1) / kBlock));
    m_blockLargest.resize(m_blockSums.size());
}

void TokenSampler::accept(llama_token token)
{
    if (m_chain) {
        llama_sampler_accept(m_chain.get(), token);
        return;
    }
    for (Penalty &penalty : m_penalties) {
        if (penalty.recent.size() < size_t(penalty.window)) {
            penalty.recent.push_back(token);
        } else {
            penalty.recent[penalty.next] = token;
            penalty.next = (penalty.next + 1) % penalty.recent.size();
        }
    }
}

llama_token TokenSampler::sample(const float *logits)
{
    if (m_chain) {
        m_candidates.resize(size_t(m_vocabularySize));
        for (llama_token token = 0; token < m_vocabularySize; ++token)
            m_candidates[size_t(token)] = llama_token_data{token, logits[token], 0.0f};
        llama_token_data_array candidates{m_candidates.data(), m_candidates.size(), -1, false};
        llama_sampler_apply(m_chain.get(), &candidates);
        return candidates.data[candidates.selected].id;
    }
    collectChanged(logits);
    return m_temperature <= 0.0f ? sampleGreedy(logits) : sampleDraw(logits);
}

void TokenSampler::collectChanged(const float *logits)
{
    m_changed.clear();
    if (m_penalties.empty())
        return;
    // Each window sorted, so that a token's count there is a binary search.
    m_windowTokens.clear();
    std::vector<std::pair<size_t, size_t>> ranges;
    ranges.reserve(m_penalties.size());
    for (const Penalty &penalty : m_penalties) {
        const size_t start = m_windowTokens.size();
        m_windowTokens.insert(m_windowTokens.end(), penalty.recent.cbegin(), penalty.recent.cend());
        std::sort(m_windowTokens.begin() + std::ptrdiff_t(start), m_windowTokens.end());
        ranges.emplace_back(start, m_windowTokens.size());
    }
    std::vector<llama_token> distinct(m_windowTokens);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (const llama_token token : distinct) {
        if (token < 0 || token >= m_vocabularySize)
            continue;
        float logit = logits[token];
        for (size_t i = 0; i < m_penalties.size(); ++i) {
            const auto first = m_windowTokens.cbegin() + std::ptrdiff_t(ranges[i].first);
            const auto last = m_windowTokens.cbegin() + std::ptrdiff_t(ranges[i].second);
            const auto [from, to] = std::equal_range(first, last, token);
            const auto count = int(to - from);
            if (count == 0)
                continue;
            // As llama.cpp's penalties: a repeat penalty pushes a logit towards less likely
            // whatever its sign.
            const Penalty &penalty = m_penalties[i];
            logit = logit <= 0 ? logit * penalty.repeat : logit / penalty.repeat;
            logit -= float(count) * penalty.frequency + penalty.presence;
        }
        m_changed.push_back({token, logit});
    }
}

const float *TokenSampler::block(const float *logits, int32_t first, int32_t count)
{
    const auto changed = std::lower_bound(m_changed.cbegin(), m_changed.cend(), first, [](const Changed &c, int32_t token) {
        return c.token < token;
    });
    const bool touched = changed != m_changed.cend() && changed->token < first + count;
    if (!touched && count % kLanes == 0)
        return logits + first;
    std::copy(logits + first, logits + first + count, m_scratch.begin());
    std::fill(m_scratch.begin() + count, m_scratch.begin() + roundUpToLanes(count), kMinusInfinity);
    for (auto c = changed; c != m_changed.cend() && c->token < first + count; ++c)
        m_scratch[size_t(c->token - first)] = c->logit;
    return m_scratch.data();
}

llama_token TokenSampler::sampleGreedy(const float *logits)
{
    // The first of the largest, as llama.cpp's greedy sampler takes it.
    float best = kMinusInfinity;
    int32_t bestFirst = -1;
    for (int32_t first = 0; first < m_vocabularySize; first += kBlock) {
        const int32_t count = std::min(kBlock, m_vocabularySize - first);
        const float blockBest = maximum(block(logits, first, count), roundUpToLanes(count));
        if (blockBest > best) {
            best = blockBest;
            bestFirst = first;
        }
    }
    if (bestFirst < 0)
        return 0;
    const int32_t count = std::min(kBlock, m_vocabularySize - bestFirst);
    const float *values = block(logits, bestFirst, count);
    return bestFirst + llama_token(std::find(values, values + count, best) - values);
}

llama_token TokenSampler::sampleDraw(const float *logits)
{
    // One look at each block, while it is in the processor's cache: its maximum, then the sum of
    // its exponentials relative to it; the sums are brought to the overall maximum afterwards.
    const float scale = 1.0f / m_temperature;
    float largest = kMinusInfinity;
    for (int32_t first = 0, b = 0; first < m_vocabularySize; first += kBlock, ++b) {
        const int32_t count = std::min(kBlock, m_vocabularySize - first);
        const float *values = block(logits, first, count);
        const float blockLargest = maximum(values, roundUpToLanes(count));
        m_blockLargest[size_t(b)] = blockLargest;
        m_blockSums[size_t(b)] =
            blockLargest == kMinusInfinity ? 0.0 : exponentials(values, roundUpToLanes(count), blockLargest, scale, m_exponentials.data());
        largest = std::max(largest, blockLargest);
    }
    if (largest == kMinusInfinity)
        return 0;
    double total = 0;
    for (size_t b = 0; b < m_blockSums.size(); ++b) {
        if (m_blockSums[b] > 0)
            m_blockSums[b] *= std::exp(double(m_blockLargest[b] - largest) * scale);
        total += m_blockSums[b];
    }

    // The same draw as llama.cpp's: the first token at which the running sum of the
    // probabilities, in vocabulary order, reaches a uniform number in [0, 1).
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const double target = total * uniform(m_random);
    double before = 0;
    size_t b = 0;
    while (b + 1 < m_blockSums.size() && before + m_blockSums[b] < target)
        before += m_blockSums[b++];
    const auto first = int32_t(b) * kBlock;
    const int32_t count = std::min(kBlock, m_vocabularySize - first);
    exponentials(block(logits, first, count), roundUpToLanes(count), largest, scale, m_exponentials.data());
    int32_t lastLikely = 0;
    for (int32_t i = 0; i < count; ++i) {
        const float probability = m_exponentials[size_t(i)];
        if (probability <= 0.0f)
            continue;
        before += probability;
        if (before >= target)
            return first + i;
        lastLikely = i;
    }
    // Only rounding between the block's two sums ends here.
    return first + lastLikely;
}
