#include "MacVisionEngine.h"

#include "BackgroundJob.h"
#include "DebugLine.h"
#include "DecodedImage.h"
#include "DirectTokenizerLoader.h"
#include "Generate.h"
#include "Graphemes.h"
#include "InstallationSettings.h"
#include "MacVisionEngineError.h"
#include "ModelContainer.h"
#include "ModelDownloadManager.h"
#include "ModelKind.h"
#include "ModelStaging.h"
#include "ProcessorSupport.h"
#include "RuntimeMemory.h"
#include "VisionModelFactory.h"

#include <QCoroFuture>
#include <QDir>

#include <algorithm>
#include <limits>

using namespace Qt::Literals::StringLiterals;

const QString MacVisionEngine::stagingPrefix = u"QuorvinexVisionStaging-"_s;

namespace
{

// A download state as Swift prints an enum case: its name, and for a failure the message as a
// quoted string literal.
QString stateText(const ModelDownloadState &state)
{
    switch (state.value()) {
    case ModelDownloadState::Case::Failed: {
        QString escaped;
        for (const QChar c : state.message()) {
            switch (c.unicode()) {
            case u'\\':
                escaped += u"\\\\"_s;
                break;
            case u'"':
                escaped += u"\\\""_s;
                break;
            case u'\n':
                escaped += u"\\n"_s;
                break;
            case u'\r':
                escaped += u"\\r"_s;
                break;
            case u'\t':
                escaped += u"\\t"_s;
                break;
            default:
                escaped += c;
            }
        }
        return u"failed(\""_s + escaped + u"\")"_s;
    }
    case ModelDownloadState::Case::Idle:
        return u"idle"_s;
    case ModelDownloadState::Case::Downloading:
        return u"downloading"_s;
    case ModelDownloadState::Case::Paused:
        return u"paused"_s;
    case ModelDownloadState::Case::Completed:
        return u"completed"_s;
    case ModelDownloadState::Case::Cancelled:
        return u"cancelled"_s;
    }
    return {};
}

} // namespace

MacVisionEngine &MacVisionEngine::shared()
{
    // Never destroyed: the engine lives as long as the process.
    static MacVisionEngine *const engine = onApplicationThread(new MacVisionEngine);
    return *engine;
}

MacVisionEngine::MacVisionEngine()
    : ModelEngine(MacVisionEngineError::description(MacVisionEngineError::Kind::notLoaded))
{
}

QCoro::Task<> MacVisionEngine::performLoad()
{
    DebugLine::print(u"DEBUG[Vision] performLoad START"_s);
    const QPointer<ModelDownloadManager> manager = downloadManager();
    if (!manager) {
        DebugLine::print(u"DEBUG[Vision] performLoad ABORT — not configured"_s);
        throw MacVisionEngineError(MacVisionEngineError::Kind::notConfigured);
    }
    if (!ProcessorSupport::supportsOnDeviceModels()) {
        DebugLine::print(u"DEBUG[Vision] performLoad ABORT — not Apple Silicon"_s);
        throw MacVisionEngineError(MacVisionEngineError::Kind::notAppleSilicon);
    }
    if (const ModelDownloadState state = manager->state(); !state.is(ModelDownloadState::Case::Completed)) {
        DebugLine::print(u"DEBUG[Vision] performLoad ABORT — eyeModelDownload.state="_s + stateText(state) + u", not .completed"_s);
        throw MacVisionEngineError(MacVisionEngineError::Kind::modelNotDownloaded);
    }
    // Decoded afresh at every load; the key itself is never printed.
    const std::optional<QByteArray> key = ModelStaging::decodeModelKey(InstallationSettings::current().modelKey);
    if (!key)
        throw MacVisionEngineError(MacVisionEngineError::Kind::missingEncryptionKey);
    // The label prefix follows the manager's kind, not the engine.
    const QString labelPrefix = modelLabelPrefix(manager->kind());
    const QString modelsDirectory = manager->modelsDirectory();

    const QByteArray keyBytes = *key;
    // Steps 6 to 11, off the main thread.
    QFuture<std::shared_ptr<ModelContainer>> loading = runInBackground([modelsDirectory, keyBytes, labelPrefix] {
        const auto reportEntries = [&modelsDirectory](const QStringList &entries) {
            DebugLine::print(u"DEBUG[Vision] performLoad — decrypting "_s + QString::number(entries.size()) + u" files from "_s
                             + QDir::cleanPath(modelsDirectory));
        };
        return ModelStaging::stageAndLoad(stagingPrefix, modelsDirectory, keyBytes, labelPrefix, reportEntries, [](const QString &staging) {
            RuntimeMemory::setCacheLimit(cacheLimitBytes);
            RuntimeMemory::setMemoryLimit(memoryLimitBytes);
            DirectTokenizerLoader loader(staging);
            return VisionModelFactory::shared().loadContainer(staging, loader);
        });
    });
    std::shared_ptr<ModelContainer> container = co_await loading;
    setModelContainer(std::move(container));
    DebugLine::print(u"DEBUG[Vision] performLoad SUCCESS — container loaded"_s);
}

UserInput MacVisionEngine::ocrInput(UserInput::Image image, const QString &instruction, qint64 maxPixels)
{
    // One message: the image part, then the instruction.
    const QVariantMap imagePart{{u"type"_s, u"image"_s}};
    const QVariantMap textPart{{u"type"_s, u"text"_s}, {u"text"_s, instruction}};
    UserInput input;
    input.prompt = QList<QVariantMap>{{{u"role"_s, u"user"_s}, {u"content"_s, QVariantList{imagePart, textPart}}}};
    input.images = {std::move(image)};
    input.processing.minPixels = minimumPixels;
    input.processing.maxPixels = maxPixels;
    return input;
}

GenerateParameters MacVisionEngine::visionGenerateParameters(qint64 maxTokens)
{
    GenerateParameters parameters;
    parameters.prefillStepSize = 512;
    // The runtime counts tokens in an int; a larger request is no limit in practice.
    parameters.maxTokens = int(std::clamp<qint64>(maxTokens, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    parameters.maxKVSize = std::nullopt;
    parameters.kvBits = std::nullopt;
    parameters.kvGroupSize = 64;
    parameters.quantizedKVStart = 0;
    parameters.temperature = 0.0f;
    parameters.topP = 1.0f;
    parameters.topK = 0;
    parameters.minP = 0.0f;
    parameters.repetitionPenalty = 1.15f;
    parameters.repetitionContextSize = 200;
    parameters.presencePenalty = std::nullopt;
    parameters.presenceContextSize = 20;
    parameters.frequencyPenalty = 0.3f;
    parameters.frequencyContextSize = 200;
    return parameters;
}

QCoro::Task<QString> MacVisionEngine::ocr(QByteArray imageData, QString instruction, qint64 maxTokens, qint64 maxPixels)
{
    DebugLine::print(u"DEBUG[Vision] ocr START — imageBytes=%1 instructionLen=%2 maxTokens=%3 maxPixels=%4"_s.arg(imageData.size())
                         .arg(Graphemes::count(instruction))
                         .arg(maxTokens)
                         .arg(maxPixels));

    // Decoded off the main thread: a large photo takes a while. The model gets at most the larger
    // end of the pixel budget, so a larger photo is decoded at reduced size.
    const qint64 pixelBudget = std::max(maxPixels, minimumPixels);
    QFuture<std::optional<DecodedImage>> decoding = runInBackground([imageData, pixelBudget] {
        return DecodedImage::decode(imageData, pixelBudget);
    });
    const std::optional<DecodedImage> decoded = co_await decoding;
    if (!decoded) {
        DebugLine::print(u"DEBUG[Vision] ocr ABORT — CIImage(data:) returned nil (decode failed)"_s);
        throw MacVisionEngineError(MacVisionEngineError::Kind::invalidImage);
    }
    DebugLine::print(u"DEBUG[Vision] ocr — decoded CIImage, extent="_s + decoded->extentText()
                     + u" exifOrientation=%1"_s.arg(decoded->exifOrientation));

    co_await loadIfNeeded();
    const std::shared_ptr<ModelContainer> container = modelContainer();
    if (!container) {
        DebugLine::print(u"DEBUG[Vision] ocr ABORT — modelContainer is nil after loadIfNeeded"_s);
        throw MacVisionEngineError(MacVisionEngineError::Kind::notLoaded);
    }

    // Converted to RGB on the container's thread: a whole photo takes a while. The copy shares
    // the decoded pixels.
    QFuture<QString> generation =
        container->perform([image = *decoded, instruction, maxTokens, maxPixels](ModelContext &context) -> QString {
            const UserInput input = ocrInput(image.rgbImage(), instruction, maxPixels);
            DebugLine::print(u"DEBUG[Vision] ocr — preparing input (messages form, 1 image)…"_s);
            const LMInput prepared = context.processor->prepare(input);
            DebugLine::print(u"DEBUG[Vision] ocr — input prepared, starting generate…"_s);
            DebugLine::print(
                u"DEBUG[Vision] ocr — generate params: temperature=0.0 repetitionPenalty=1.15/200 frequencyPenalty=0.3/200 "
                u"[build-marker: freqpen-2026-08-20]"_s);
            // The output text is the decode of every token generated so far (special tokens kept).
            // Decoding once at the end gives the same text as decoding after every token, without
            // the work growing with the square of the answer's length.
            const TokenCallback keepGoing = [](const TokenIds &) {
                return GenerateDisposition::more;
            };
            const GenerateResult result = generate(prepared, visionGenerateParameters(maxTokens), context, keepGoing);
            return context.tokenizer->decode(result.tokens, false);
        });
    const QString raw = co_await generation;

    RuntimeMemory::clearCache();
    const QString trimmed = raw.trimmed();
    QString result = truncateRepetitionLoop(trimmed, 1, 8, 4);
    const qsizetype trimmedLength = Graphemes::count(trimmed);
    const qsizetype resultLength = Graphemes::count(result);
    if (resultLength != trimmedLength)
        DebugLine::print(u"DEBUG[Vision] ocr — repetition loop truncated: %1 → %2 chars"_s.arg(trimmedLength).arg(resultLength));
    DebugLine::print(u"DEBUG[Vision] ocr FINISH — rawLen=%1 trimmedLen=%2 preview="_s.arg(Graphemes::count(raw)).arg(resultLength)
                     + Graphemes::prefix(result, 120));
    co_return result;
}

QString MacVisionEngine::truncateRepetitionLoop(const QString &text, int minPhraseWords, int maxPhraseWords, int minRepeats)
{
    // Only the space splits words; line feeds and tabs stay inside them.
    const QStringList words = text.split(u' ', Qt::KeepEmptyParts);
    const qsizetype count = words.size();
    if (count < qsizetype(minPhraseWords) * minRepeats)
        return text;

    const auto samePhrase = [&words](qsizetype a, qsizetype b, qsizetype length) {
        for (qsizetype k = 0; k < length; ++k) {
            if (words.at(a + k) != words.at(b + k))
                return false;
        }
        return true;
    };
    for (qsizetype n = maxPhraseWords; n >= minPhraseWords; --n) {
        if (n <= 0 || n * minRepeats > count)
            continue;
        for (qsizetype i = 0; i + n * minRepeats <= count; ++i) {
            qsizetype repeats = 1;
            qsizetype j = i + n;
            while (j + n <= count && samePhrase(i, j, n)) {
                ++repeats;
                j += n;
            }
            if (repeats < minRepeats)
                continue;
            const QString kept = words.mid(0, i).join(u' ').trimmed();
            // Concatenated, not arg()-formatted: the phrase may itself contain "%1".
            DebugLine::print(u"DEBUG[Vision] repetition loop detected — phrase("_s + QString::number(n) + u"w)=\""_s
                             + words.mid(i, n).join(u' ') + u"\" repeated "_s + QString::number(repeats) + u"x at word "_s
                             + QString::number(i) + u"/"_s + QString::number(count));
            return kept;
        }
    }
    return text;
}
