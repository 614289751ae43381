#pragma once

#include "engines/runtime/GenerateParameters.h"
#include "engines/runtime/LlamaHandles.h"

#include <cstdint>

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
