#include "engines/runtime/Generate.h"

#include "engines/runtime/LlamaBackend.h"
#include "engines/runtime/ModelRuntimeError.h"
#include "engines/runtime/SamplerChain.h"
#include "engines/runtime/WorkerCount.h"

#include <QElapsedTimer>

#include <algorithm>
#include <limits>
#include <vector>

namespace
{

// Positions kept at the start when a rotating cache makes room, as the MLX runtime keeps them.
constexpr llama_pos kKeptPrefix = 4;

ggml_type cacheType(const std::optional<int> &kvBits)
{
    if (!kvBits)
        return GGML_TYPE_F16;
    switch (*kvBits) {
    case 8:
        return GGML_TYPE_Q8_0;
    case 4:
        return GGML_TYPE_Q4_0;
    default:
        throw ModelRuntimeError(QStringLiteral("A key-value cache of %1 bits is not available (4 or 8).").arg(*kvBits));
    }
}

int roundUp(qint64 value, int step)
{
    return int(std::min<qint64>((value + step - 1) / step * step, std::numeric_limits<int>::max()));
}

// Hands the context back to its model on every way out: kept as the conversation after a
// generation that asked for it and ended well, otherwise to the idle pool.
class ContextLease
{
public:
    ContextLease(const LanguageModel &model, std::unique_ptr<GenerationContext> context)
        : m_model(model)
        , m_context(std::move(context))
    {
    }
    ~ContextLease()
    {
        if (m_keep)
            m_model.keepConversation(std::move(m_context));
        else
            m_model.releaseContext(std::move(m_context));
    }
    ContextLease(const ContextLease &) = delete;
    ContextLease &operator=(const ContextLease &) = delete;

    [[nodiscard]] llama_context *get() const
    {
        return m_context->get();
    }
    [[nodiscard]] GenerationContext &context() const
    {
        return *m_context;
    }
    void keep()
    {
        m_keep = true;
    }

private:
    const LanguageModel &m_model;
    std::unique_ptr<GenerationContext> m_context;
    bool m_keep = false;
};

// Prompt tokens whose cache entries can stay: the longest common prefix with what the cache
// holds, less the last prompt token, which is evaluated again for its logits. Trims the cache
// to that; 0 (and an empty cache) when nothing can stay.
llama_pos reusablePrefix(const LanguageModel &model, GenerationContext &context, const TokenIds &prompt)
{
    const TokenIds &held = context.evaluatedTokens();
    const qsizetype common = std::mismatch(held.cbegin(), held.cend(), prompt.cbegin(), prompt.cend()).first - held.cbegin();
    auto kept = llama_pos(std::min<qsizetype>(common, prompt.size() - 1));
    llama_memory_t memory = llama_get_memory(context.get());
    if (kept > 0 && !llama_memory_seq_rm(memory, 0, kept, -1))
        kept = 0;
    // A sliding-window cache may have dropped positions that the kept prefix's end still sees.
    const llama_pos window = llama_model_n_swa(model.get());
    if (kept > 0 && window > 0 && llama_memory_seq_pos_min(memory, 0) > std::max<llama_pos>(0, kept - window))
        kept = 0;
    if (kept == 0)
        llama_memory_clear(memory, true);
    context.setEvaluatedTokens(prompt.first(kept));
    return kept;
}

void decode(llama_context *context, llama_batch batch)
{
    for (;;) {
        WorkerCount::follow(context);
        int32_t status = 0;
        {
            const WorkerCount::Restartable restartable;
            status = llama_decode(context, batch);
        }
        // Stopped to run again with more workers; llama.cpp took the batch back out of the cache.
        if (status == 2 && !LlamaBackend::isStopping())
            continue;
        if (status != 0)
            throw ModelRuntimeError(QStringLiteral("The model could not evaluate its input (status %1).").arg(status));
        return;
    }
}

} // namespace

GenerateResult generate(const LMInput &input,
                        const GenerateParameters &parameters,
                        ModelContext &modelContext,
                        const TokenCallback &didGenerate,
                        std::optional<quint32> seed,
                        PromptReuse reuse)
{
    LlamaBackend::ensureInitialized();
    const LlamaBackend::Work working;
    const LanguageModel &model = *modelContext.model;
    GenerateResult result;
    const llama_pos promptPositions = input.promptPositions();
    result.promptTokenCount = int(promptPositions);
    if (promptPositions <= 0)
        throw ModelRuntimeError(QStringLiteral("The prompt is empty."));
    if (parameters.maxTokens && *parameters.maxTokens <= 0) {
        result.stopReason = GenerateResult::StopReason::tokenLimit;
        return result;
    }

    // Context size: the prompt plus the new tokens, within what the model was trained for; a
    // rotating cache is exactly maxKVSize positions.
    const qint64 trained = model.trainedContextSize() > 0 ? model.trainedContextSize() : std::numeric_limits<int>::max();
    const bool rotating = parameters.maxKVSize.has_value();
    // The cache's content is known token by token only for text prompts without shifts.
    const bool keepsConversation = reuse == PromptReuse::conversation && !input.evaluate && !rotating;
    qint64 contextSize = 0;
    if (rotating) {
        contextSize = *parameters.maxKVSize;
        if (promptPositions > contextSize)
            throw ModelRuntimeError(QStringLiteral("The prompt (%1 tokens) does not fit a key-value cache of %2 positions.")
                                        .arg(promptPositions)
                                        .arg(contextSize));
    } else {
        if (promptPositions > trained)
            throw ModelRuntimeError(
                QStringLiteral("The prompt (%1 tokens) is longer than the model's context (%2 tokens).").arg(promptPositions).arg(trained));
        const qint64 wanted = qint64(promptPositions) + (parameters.maxTokens ? *parameters.maxTokens : trained);
        // Rounded up so that an idle context serves the next, slightly longer, prompt too; a
        // conversation grows by whole turns, and moving it into a larger context costs a copy.
        contextSize = std::min<qint64>(roundUp(wanted, keepsConversation ? 2048 : 256), trained);
    }
    const int batchSize = int(std::clamp<qint64>(parameters.prefillStepSize, 1, contextSize));
    const GenerationContext::Shape shape{int(contextSize), batchSize, cacheType(parameters.kvBits)};
    ContextLease lease(model, keepsConversation ? model.acquireConversationContext(shape) : model.acquireContext(shape));
    llama_context *context = lease.get();
    llama_memory_t memory = llama_get_memory(context);
    const llama_pos contextLimit = llama_pos(rotating ? contextSize : llama_n_ctx(context));

    TokenSampler sampler(parameters, llama_vocab_n_tokens(model.vocab()), seed.value_or(LLAMA_DEFAULT_SEED));
    const qsizetype window = std::min<qsizetype>(penaltyWindow(parameters), input.tokens.size());
    for (qsizetype i = input.tokens.size() - window; i < input.tokens.size(); ++i)
        sampler.accept(llama_token(input.tokens[i]));

    QElapsedTimer promptTimer;
    promptTimer.start();
    llama_pos position = 0;
    if (input.evaluate) {
        WorkerCount::follow(context);
        position = input.evaluate(context, batchSize);
    } else {
        const llama_pos reused = keepsConversation ? reusablePrefix(model, lease.context(), input.tokens) : 0;
        result.reusedPromptTokenCount = int(reused);
        position = reused;
        std::vector<llama_token> prompt(input.tokens.cbegin(), input.tokens.cend());
        for (llama_pos offset = reused; offset < promptPositions; offset += batchSize) {
            const llama_pos count = std::min<llama_pos>(batchSize, promptPositions - offset);
            if (position + count > contextLimit)
                throw ModelRuntimeError(QStringLiteral("The prompt does not fit the model's context."));
            decode(context, llama_batch_get_one(prompt.data() + offset, count));
            position += count;
        }
    }
    result.promptTime = double(promptTimer.nsecsElapsed()) / 1e9;
    // From here on the cache holds the whole prompt, then each generated token once evaluated.
    TokenIds evaluated = keepsConversation ? input.tokens : TokenIds();
    QElapsedTimer timer;
    timer.start();

    const qint64 limit = parameters.maxTokens ? *parameters.maxTokens : std::numeric_limits<qint64>::max();
    for (;;) {
        const float *logits = llama_get_logits_ith(context, -1);
        if (logits == nullptr)
            throw ModelRuntimeError(QStringLiteral("The model gave no scores for its next token."));
        llama_token token = sampler.sample(logits);
        sampler.accept(token);
        if (llama_vocab_is_eog(model.vocab(), token)) {
            result.stopReason = GenerateResult::StopReason::endOfGeneration;
            break;
        }
        result.tokens.append(token);
        if ((didGenerate && didGenerate(result.tokens) == GenerateDisposition::stop) || LlamaBackend::isStopping()) {
            result.stopReason = GenerateResult::StopReason::callback;
            break;
        }
        if (result.tokens.size() >= limit) {
            result.stopReason = GenerateResult::StopReason::tokenLimit;
            break;
        }
        if (position + 1 > contextLimit) {
            const llama_pos kept = std::min(kKeptPrefix, position);
            const llama_pos discarded = (position - kept + 1) / 2;
            if (!rotating || discarded <= 0 || !llama_memory_can_shift(memory)) {
                result.stopReason = GenerateResult::StopReason::contextFull;
                break;
            }
            // Drop the older half after the kept prefix and move the rest down, like
            // llama-completion's context shift.
            llama_memory_seq_rm(memory, 0, kept, kept + discarded);
            llama_memory_seq_add(memory, 0, kept + discarded, position, -discarded);
            position -= discarded;
        }
        decode(context, llama_batch_get_one(&token, 1));
        ++position;
        if (keepsConversation)
            evaluated.append(token);
    }
    result.generateTime = double(timer.nsecsElapsed()) / 1e9;
    if (keepsConversation) {
        lease.context().setEvaluatedTokens(std::move(evaluated));
        lease.keep();
    }
    return result;
}

void prepareConversation(const GenerateParameters &parameters, ModelContext &context)
{
    const llama_token start = llama_vocab_bos(context.model->vocab());
    if (start == LLAMA_TOKEN_NULL)
        return;
    LMInput input;
    input.tokens = {start};
    // The context's shape comes out as a short prompt's; the token drawn is never evaluated, so
    // the conversation kept holds the start token alone, which every prompt begins with.
    const TokenCallback first = [](const TokenIds &) {
        return GenerateDisposition::stop;
    };
    (void)generate(input, parameters, context, first, std::nullopt, PromptReuse::conversation);
}
