// The time to choose one token over a 262,144-token vocabulary (the Gemma vocabulary's size),
// ours (TokenSampler) beside llama.cpp's own chain of the same samplers as llama-completion runs
// it (every logit copied into candidates, then penalties, temperature and draw), in the same run,
// alternating. The text engine's settings (a draw) and the vision engine's (greedy with two
// penalties). The logits are a fixed made-up row (a few likely tokens over a broad rest): the work
// of either side does not depend on the values.
//
// Environment: QUORVINEX_BENCH_TOKENS (tokens per measurement, default 400), QUORVINEX_BENCH_RUNS
// (default 5).
#include "BenchFigures.h"
#include "engines/runtime/SamplerChain.h"
#include "engines/text/MacMLXEngine.h"
#include "engines/vision/MacVisionEngine.h"

#include <QElapsedTimer>

#include <cstdio>
#include <random>
#include <vector>

namespace
{

constexpr int32_t kVocabulary = 262144;

std::vector<float> madeUpLogits()
{
    std::mt19937 random(7);
    std::normal_distribution<float> rest(-2.0f, 2.5f);
    std::vector<float> logits(static_cast<size_t>(kVocabulary));
    for (float &logit : logits)
        logit = rest(random);
    std::uniform_int_distribution<int32_t> anyToken(0, kVocabulary - 1);
    for (int i = 0; i < 30; ++i)
        logits[size_t(anyToken(random))] = 8.0f + float(i % 7);
    return logits;
}

// Milliseconds a token; each side counts its choices into its penalty windows as a generation does.
double ours(const GenerateParameters &parameters, const std::vector<float> &logits, int tokens)
{
    TokenSampler sampler(parameters, kVocabulary, 1);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < tokens; ++i)
        sampler.accept(sampler.sample(logits.data()));
    return double(timer.nsecsElapsed()) / 1e6 / tokens;
}

double llamas(const GenerateParameters &parameters, const std::vector<float> &logits, int tokens)
{
    const LlamaSamplerPtr chain = makeSamplerChain(parameters, kVocabulary, 1);
    std::vector<llama_token_data> candidates;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < tokens; ++i) {
        // As llama_sampler_sample() does with a context's logits.
        candidates.resize(logits.size());
        for (llama_token token = 0; token < kVocabulary; ++token)
            candidates[size_t(token)] = llama_token_data{token, logits[size_t(token)], 0.0f};
        llama_token_data_array array{candidates.data(), candidates.size(), -1, false};
        llama_sampler_apply(chain.get(), &array);
        llama_sampler_accept(chain.get(), array.data[array.selected].id);
    }
    return double(timer.nsecsElapsed()) / 1e6 / tokens;
}

} // namespace

int main()
{
    const int tokens = environmentNumber("QUORVINEX_BENCH_TOKENS", 400);
    const int runs = environmentNumber("QUORVINEX_BENCH_RUNS", 5);
    const std::vector<float> logits = madeUpLogits();

    // The engines' own settings, so that the figures follow them.
    const GenerateParameters text = MacMLXEngine::textGenerateParameters();
    const GenerateParameters vision = MacVisionEngine::visionGenerateParameters(256);

    std::printf("%d tokens of a %d-token vocabulary a measurement, median of %d runs, alternating\n", tokens, kVocabulary, runs);
    std::printf("  %-44s %10s %12s %8s\n", "", "ours", "llama.cpp", "ratio");
    double textOurs = 0;
    double textLlama = 0;
    for (const auto &[name, parameters] :
         {std::pair{"text engine (penalty, temperature, draw)", text}, std::pair{"vision engine (two penalties, greedy)", vision}}) {
        std::vector<double> a;
        std::vector<double> b;
        for (int run = 0; run < runs; ++run) {
            a.push_back(ours(parameters, logits, tokens));
            b.push_back(llamas(parameters, logits, tokens));
        }
        std::printf("  %-44s %7.3f ms %9.3f ms %7.3fx\n", name, median(a), median(b), median(a) / median(b));
        if (parameters.temperature > 0) {
            textOurs = median(a);
            textLlama = median(b);
        }
    }
    std::printf("sampling: %.3f ms a token (llama.cpp's chain %.3f ms)\n", textOurs, textLlama);
    return 0;
}
