#pragma once

#include <optional>

// The sampling and generation settings of one generation, field for field those of the MLX
// runtime's record. How each maps onto llama.cpp is said in makeSamplerChain() and generate().
struct GenerateParameters {
    // Prompt tokens evaluated per decode call.
    int prefillStepSize = 512;
    // New tokens at most; none means until end of generation (or a full context).
    std::optional<int> maxTokens;
    // A rotating key-value cache of this many positions: when full, the oldest positions after
    // the first four are dropped. None keeps every position.
    std::optional<int> maxKVSize;
    // Key-value cache quantisation: 8 (Q8_0) or 4 (Q4_0) bits; none keeps 16-bit floats.
    std::optional<int> kvBits;
    // ggml's quantised blocks have a fixed size of 32, so the group size has no effect here.
    int kvGroupSize = 64;
    // A quantised cache is quantised from the first position; only 0 is honoured exactly.
    int quantizedKVStart = 0;
    // 0 (or less) samples greedily.
    float temperature = 0.6f;
    // Nucleus sampling; 1 (or 0) turns it off.
    float topP = 1.0f;
    // 0 turns it off.
    int topK = 0;
    // Relative to the most likely token; 0 turns it off.
    float minP = 0.0f;
    std::optional<float> repetitionPenalty;
    int repetitionContextSize = 20;
    std::optional<float> presencePenalty;
    int presenceContextSize = 20;
    std::optional<float> frequencyPenalty;
    int frequencyContextSize = 20;
};
