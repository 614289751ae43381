#pragma once

#include "engines/runtime/GenerateParameters.h"
#include "engines/runtime/GenerateResult.h"
#include "engines/runtime/LMInput.h"
#include "engines/runtime/ModelContext.h"

#include <QtGlobal>

#include <functional>
#include <optional>

enum class GenerateDisposition { more, stop };

// What the context keeps between generations.
enum class PromptReuse {
    // A context from the idle pool with an empty cache; every prompt is evaluated whole.
    none,
    // The model's kept conversation (RuntimeMemory): only the prompt's tokens after the longest
    // prefix it shares with the conversation are evaluated, and the context, prompt and answer
    // included, is kept again afterwards. The answer is that of an empty cache.
    conversation,
};

// Called after each new token with every token generated so far.
using TokenCallback = std::function<GenerateDisposition(const TokenIds &tokens)>;

// Generates from a prepared input inside a container's action (so with exclusive access to the
// model). The prompt is evaluated in steps of prefillStepSize tokens, the remaining context is
// checked before every decode, and the generation ends at an end-of-generation token, after
// maxTokens new tokens, when the callback says stop, or when the context is full (with no
// maxKVSize; with one, the oldest positions make room). The generation context goes back to the
// idle pool afterwards, also on failure, unless `reuse` keeps it as the conversation. `seed` fixes
// the random draws; none picks a fresh seed. Throws ModelRuntimeError.
GenerateResult generate(const LMInput &input,
                        const GenerateParameters &parameters,
                        ModelContext &context,
                        const TokenCallback &didGenerate,
                        std::optional<quint32> seed = std::nullopt,
                        PromptReuse reuse = PromptReuse::none);

// Makes the context that a conversation under `parameters` starts in and evaluates the
// beginning-of-sequence token there, which allocates and first touches its buffers and sets up
// its compute graph, and keeps it as the model's conversation (RuntimeMemory), as llama-server's
// start does: the first request then costs what a later one does. Inside a container's action.
// A model without such a token is left as it is. Throws ModelRuntimeError.
void prepareConversation(const GenerateParameters &parameters, ModelContext &context);
