#include "engines/vision/MacVisionEngine.h"

#include "engines/common/DebugLine.h"
#include "engines/common/Graphemes.h"
#include "engines/runtime/BackgroundJob.h"
#include "engines/runtime/Generate.h"
#include "engines/runtime/ModelContainer.h"
#include "engines/runtime/RuntimeMemory.h"
#include "engines/runtime/VisionModelFactory.h"
#include "engines/vision/DecodedImage.h"

#include <QCoroFuture>

#include <algorithm>
#include <limits>

using namespace Qt::Literals::StringLiterals;

const QString MacVisionEngine::stagingPrefix = u"QuorvinexVisionStaging-"_s;

MacVisionEngine &MacVisionEngine::shared()
{
    // Never destroyed: the engine lives as long as the process.
    static MacVisionEngine *const engine = onApplicationThread(new MacVisionEngine);
    return *engine;
}

MacVisionEngine::MacVisionEngine()
    : ModelEngine({.errors = EngineError::Engine::vision,
                   .stagingPrefix = stagingPrefix,
                   .debugTag = u"Vision"_s,
                   .downloadName = u"eyeModelDownload"_s,
                   .cacheLimitBytes = cacheLimitBytes,
                   .memoryLimitBytes = memoryLimitBytes,
                   .loadContainer = [](const QString &staging, TokenizerLoader &loader) {
                       return VisionModelFactory::shared().loadContainer(staging, loader);
                   }})
{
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
    // Greedy, with repetition held back over a long window; the rest as GenerateParameters has
    // them.
    GenerateParameters parameters;
    // The runtime counts tokens in an int; a larger request is no limit in practice.
    parameters.maxTokens = int(std::clamp<qint64>(maxTokens, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    parameters.temperature = 0.0f;
    parameters.repetitionPenalty = 1.15f;
    parameters.repetitionContextSize = 200;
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
        throw error(EngineError::Kind::invalidImage);
    }
    DebugLine::print(u"DEBUG[Vision] ocr — decoded CIImage, extent="_s + decoded->extentText()
                     + u" exifOrientation=%1"_s.arg(decoded->exifOrientation));

    const std::shared_ptr<ModelContainer> container = co_await loadedContainer(u"DEBUG[Vision] ocr"_s);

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
