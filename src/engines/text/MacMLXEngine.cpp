#include "engines/text/MacMLXEngine.h"

#include "engines/common/DebugLine.h"
#include "engines/common/Graphemes.h"
#include "engines/runtime/Generate.h"
#include "engines/runtime/LLMModelFactory.h"
#include "engines/runtime/ModelContainer.h"
#include "engines/runtime/RuntimeMemory.h"

#include <QCoroFuture>

using namespace Qt::Literals::StringLiterals;

const QString MacMLXEngine::stagingPrefix = u"QuorvinexStaging-"_s;
const QString MacMLXEngine::channelCloseMarker = u"<channel|>"_s;

namespace
{

QString boolText(bool value)
{
    return value ? u"true"_s : u"false"_s;
}

} // namespace

MacMLXEngine &MacMLXEngine::shared()
{
    // Never destroyed: the engine lives as long as the process.
    static MacMLXEngine *const engine = onApplicationThread(new MacMLXEngine);
    return *engine;
}

MacMLXEngine::MacMLXEngine()
    : ModelEngine({.errors = EngineError::Engine::text,
                   .stagingPrefix = stagingPrefix,
                   .debugTag = {},
                   .downloadName = u"baseModelDownload"_s,
                   .cacheLimitBytes = std::nullopt,
                   .memoryLimitBytes = memoryLimitBytes,
                   .loadContainer =
                       [](const QString &staging, TokenizerLoader &loader) {
                           return LLMModelFactory::shared().loadContainer(staging, loader);
                       },
                   // The first chat's context, made while nobody waits for it; a failure here
                   // shows again, to the chat, when it makes the context itself.
                   .prepare =
                       [](ModelContainer &container) {
                           (void)container.perform([](ModelContext &context) {
                               prepareConversation(textGenerateParameters(), context);
                           });
                       }})
{
}

GenerateParameters MacMLXEngine::textGenerateParameters()
{
    // The rest as GenerateParameters has them: no cache limit or quantisation, no nucleus, top-k
    // or min-p cut, no presence or frequency penalty.
    GenerateParameters parameters;
    parameters.maxTokens = 4096;
    parameters.temperature = 0.7f;
    parameters.repetitionPenalty = 1.3f;
    return parameters;
}

QString MacMLXEngine::buildTurnPrompt(const QString &system, const QList<HistoryTurn> &history, const QString &user)
{
    QString prompt;
    if (!system.isEmpty())
        prompt += u"<|turn>system\n"_s + system + u"<turn|>\n"_s;
    for (const HistoryTurn &turn : history) {
        const QString content = turn.value(u"content"_s);
        if (content.isEmpty())
            continue;
        const QString role = turn.value(u"role"_s) == u"user"_s ? u"user"_s : u"model"_s;
        prompt += u"<|turn>"_s + role + u"\n"_s + content + u"<turn|>\n"_s;
    }
    prompt += u"<|turn>user\n"_s + user + u"<turn|>\n"_s;
    prompt += u"<|turn>model\n"_s;
    return prompt;
}

ChatAnswer MacMLXEngine::splitReasoning(const QString &raw)
{
    ChatAnswer result;
    const qsizetype close = raw.indexOf(channelCloseMarker);
    if (close < 0) {
        result.answer = raw.trimmed();
        return result;
    }
    const QString head = raw.left(close);
    result.answer = raw.mid(close + channelCloseMarker.size()).trimmed();

    static const QString thoughtOpener = u"<|channel>thought"_s;
    static const QString channelOpener = u"<|channel>"_s;
    QString reasoning;
    if (const qsizetype at = head.indexOf(thoughtOpener); at >= 0)
        reasoning = head.mid(at + thoughtOpener.size());
    else if (const qsizetype plain = head.indexOf(channelOpener); plain >= 0)
        reasoning = head.mid(plain + channelOpener.size());
    else
        reasoning = head;
    reasoning = reasoning.trimmed();
    if (!reasoning.isEmpty())
        result.reasoning = reasoning;
    return result;
}

QCoro::Task<ChatAnswer> MacMLXEngine::chat(QString system, QString user, QList<HistoryTurn> history)
{
    DebugLine::print(u"DEBUG[Chat] chat START — systemLen=%1 userLen=%2 historyTurns=%3"_s.arg(Graphemes::count(system))
                         .arg(Graphemes::count(user))
                         .arg(history.size()));
    DebugLine::print(u"DEBUG[Chat] chat — systemPreview="_s + Graphemes::prefix(system, 200));
    DebugLine::print(u"DEBUG[Chat] chat — userPreview="_s + Graphemes::prefix(user, 300));
    // Only reported: the prompt and the settings are the same either way.
    const bool visionLabel = system.contains(u"[Vision model's description]"_s);
    const bool ocrLabel = system.contains(u"[OCR-detected text]"_s);
    if (visionLabel || ocrLabel)
        DebugLine::print(u"DEBUG[Chat] chat — dual-extraction check: visionLabel="_s + boolText(visionLabel) + u" ocrLabel="_s
                         + boolText(ocrLabel));

    const std::shared_ptr<ModelContainer> container = co_await loadedContainer(u"DEBUG[Chat] chat"_s);

    const QString prompt = buildTurnPrompt(system, history, user);
    DebugLine::print(u"DEBUG[Chat] chat — wrapped prompt totalLen=%1, tail="_s.arg(Graphemes::count(prompt))
                     + Graphemes::suffix(prompt, 200));

    QFuture<QString> generation = container->perform([prompt](ModelContext &context) -> QString {
        UserInput input;
        input.prompt = prompt;
        const LMInput prepared = context.processor->prepare(input);
        // The output text is the decode of every token generated so far (special tokens kept).
        // Decoding once at the end gives the same text as decoding after every token, without
        // the work growing with the square of the answer's length.
        const TokenCallback keepGoing = [](const TokenIds &) {
            return GenerateDisposition::more;
        };
        // The phone sends the whole conversation with every request: the part evaluated for
        // the last request stays in the cache and only what follows it is evaluated.
        const GenerateResult result =
            generate(prepared, textGenerateParameters(), context, keepGoing, std::nullopt, PromptReuse::conversation);
        return context.tokenizer->decode(result.tokens, false);
    });
    const QString raw = co_await generation;

    // Frees the idle buffers, as MLX frees the buffers no array uses; the kept conversation is
    // live data and stays (the memory limit and an unload drop it).
    RuntimeMemory::clearCache();
    DebugLine::print(u"DEBUG[Chat] chat FINISH — rawLen=%1 preview="_s.arg(Graphemes::count(raw)) + Graphemes::prefix(raw, 150));
    ChatAnswer answer = splitReasoning(raw);
    co_return answer;
}
