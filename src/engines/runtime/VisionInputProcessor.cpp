/*
 * Turns a chat or plain prompt with its images into an input that the generation can evaluate. The
 * constructor reads the chat template of the language model once. prepare() then renders the
 * messages, resizes the images through scaledSize() and scaledRGB(), and has mtmd split prompt and
 * bitmaps into chunks. The result carries the text tokens, the cell count and a closure that runs
 * the chunks through projector and context later. Failures that the code detects leave as
 * ModelRuntimeError.
 */
#include "engines/runtime/VisionInputProcessor.h"

#include "engines/runtime/LanguageModel.h"
#include "engines/runtime/LlamaBackend.h"
#include "engines/runtime/ModelRuntimeError.h"
#include "engines/runtime/VisionProjector.h"

#include <chat.h>
#include <mtmd-helper.h>
#include <mtmd.h>

#include <QImage>
#include <QVariantList>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace
{

// Qwen2-VL's preprocessor defaults, in image tokens, for a request that gives no budget.
constexpr qint64 kDefaultMinTokens = 4;
constexpr qint64 kDefaultMaxTokens = 16384;
constexpr double kMaxAspectRatio = 200.0;

// One message of the request as llama.cpp's chat code takes it; an image part becomes the media
// marker, which mtmd later replaces with the image's chunk.
common_chat_msg chatMessage(const QVariantMap &message)
{
    // Content is either one string or a list of parts. Missing content converts to an empty list,
    // which gives a message with a role and nothing else.
    common_chat_msg chat;
    chat.role = message.value(QStringLiteral("role")).toString().toStdString();
    const QVariant content = message.value(QStringLiteral("content"));
    if (content.typeId() == QMetaType::QString) {
        chat.content = content.toString().toStdString();
        return chat;
    }
    // An image part contributes just its place in the text; the pixels come from
    // UserInput::images, so markers and images must agree in number and order.
    for (const QVariant &item : content.toList()) {
        const QVariantMap part = item.toMap();
        const QString type = part.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("image"))
            chat.content_parts.push_back({"media_marker", mtmd_default_marker()});
        else if (type == QLatin1String("text"))
            chat.content_parts.push_back({"text", part.value(QStringLiteral("text")).toString().toStdString()});
        else
            throw ModelRuntimeError(QStringLiteral("A message part of type “%1” is not supported.").arg(type));
    }
    return chat;
}

// Tightly packed 8-bit RGB rows of `image` scaled to `size` (QImage rows are padded).
QByteArray scaledRGB(const UserInput::Image &image, QSize size)
{
    // QImage wraps the caller's bytes without copying them, so `image` must outlive `source`. The
    // stride is given because QImage otherwise expects rows aligned to 4 bytes: a row 5 pixels
    // wide is 15 bytes here, not 16.
    const QImage source(reinterpret_cast<const uchar *>(image.rgb.constData()),
                        image.width,
                        image.height,
                        qsizetype(image.width) * 3,
                        QImage::Format_RGB888);
    // Smooth scaling may hand back another pixel format, hence the conversion before rows are
    // copied as 3 bytes a pixel.
    const QImage scaled = source.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB888);
    QByteArray rgb(qsizetype(size.width()) * size.height() * 3, Qt::Uninitialized);
    const qsizetype rowBytes = qsizetype(size.width()) * 3;
    for (int y = 0; y < size.height(); ++y)
        std::memcpy(rgb.data() + y * rowBytes, scaled.constScanLine(y), size_t(rowBytes));
    return rgb;
}

} // namespace

VisionInputProcessor::VisionInputProcessor(std::shared_ptr<const LanguageModel> model, std::shared_ptr<const VisionProjector> projector)
    : m_model(std::move(model))
    , m_projector(std::move(projector))
{
    try {
        // release() passes ownership from llama.cpp's own smart pointer to m_templates.
        m_templates.reset(common_chat_templates_init(m_model->get(), std::string()).release());
    } catch (const std::exception &error) {
        throw ModelRuntimeError(QStringLiteral("The model's chat template could not be read: %1").arg(QString::fromUtf8(error.what())));
    }
}

VisionInputProcessor::~VisionInputProcessor() = default;

QSize VisionInputProcessor::scaledSize(QSize size, int alignment, qint64 minPixels, qint64 maxPixels)
{
    const qint64 tokenArea = qint64(alignment) * alignment;
    // Also turns away a negative maximum, which prepare() passes on unchanged. With an alignment
    // of 28 the smallest accepted budget is 784 pixels.
    if (maxPixels < tokenArea)
        throw ModelRuntimeError(QStringLiteral("A budget of %1 pixels is too small for an image (one image token takes %2 pixels).")
                                    .arg(maxPixels)
                                    .arg(tokenArea));
    const double width = size.width();
    const double height = size.height();
    // Both sides must be positive here, since the shorter one divides; prepare() checks that
    // first.
    if (std::max(width, height) / std::min(width, height) > kMaxAspectRatio)
        throw ModelRuntimeError(QStringLiteral("The image is too narrow (%1 × %2 pixels): its aspect ratio must be below %3.")
                                    .arg(size.width())
                                    .arg(size.height())
                                    .arg(kMaxAspectRatio));
    const qint64 minimum = std::min(minPixels, maxPixels);
    // The three helpers give at least one alignment step: with 28, a side of 10 rounds to 0 steps
    // and is lifted to 28.
    const auto roundTo = [alignment](double value) {
        return std::max<qint64>(alignment, qint64(std::round(value / alignment)) * alignment);
    };
    const auto floorTo = [alignment](double value) {
        return std::max<qint64>(alignment, qint64(std::floor(value / alignment)) * alignment);
    };
    const auto ceilTo = [alignment](double value) {
        return std::max<qint64>(alignment, qint64(std::ceil(value / alignment)) * alignment);
    };

    // Scales from the original sides, not the rounded ones, to keep the ratio. With alignment 28
    // and a maximum of 7840, 100 × 100 first rounds to 112 × 112 = 12544; beta is about 1.129,
    // both sides become 88.5 and floor to 84, and 7056 pixels fit.
    const auto shrinkTo = [&](qint64 &w, qint64 &h) {
        const double beta = std::sqrt(width * height / double(maxPixels));
        w = floorTo(width / beta);
        h = floorTo(height / beta);
    };
    qint64 w = roundTo(width);
    qint64 h = roundTo(height);
    if (w * h > maxPixels) {
        shrinkTo(w, h);
    } else if (w * h < minimum) {
        // For 40 × 20 with alignment 28 and a minimum of 3136, rounding gives 28 × 28 = 784. Beta
        // is about 1.98, so the sides grow to 79.2 and 39.6 and are rounded up to 84 × 56 = 4704.
        const double beta = std::sqrt(double(minimum) / (width * height));
        w = ceilTo(width * beta);
        h = ceilTo(height * beta);
        // Rounding both sides up can overshoot a maximum close to the minimum.
        if (w * h > maxPixels)
            shrinkTo(w, h);
    }
    return QSize(int(w), int(h));
}

LMInput VisionInputProcessor::prepare(const UserInput &input) const
{
    // Merely setting either option is refused, even when the list or map in it is empty.
    if (input.tools || input.additionalContext)
        throw ModelRuntimeError(QStringLiteral("The vision model takes no tools or additional context."));
    mtmd_context *projector = m_projector->get();

    std::string prompt;
    if (const auto *text = std::get_if<QString>(&input.prompt)) {
        prompt = text->toStdString();
    } else {
        common_chat_templates_inputs inputs;
        // Ends the prompt with the opening of the assistant's turn, so that the model answers
        // instead of continuing the user's message.
        inputs.add_generation_prompt = true;
        try {
            for (const QVariantMap &message : std::get<QList<QVariantMap>>(input.prompt))
                inputs.messages.push_back(chatMessage(message));
            prompt = common_chat_templates_apply(m_templates.get(), inputs).prompt;
        } catch (const ModelRuntimeError &) {
            // Errors from chatMessage() already say what is wrong, so they pass unchanged rather
            // than being reported as a template failure.
            throw;
        } catch (const std::exception &error) {
            throw ModelRuntimeError(QStringLiteral("The chat template could not be applied: %1").arg(QString::fromUtf8(error.what())));
        }
    }

    std::vector<mtmd::bitmap> bitmaps;
    for (const UserInput::Image &image : input.images) {
        // The byte count must match exactly, because scaledRGB() and the bitmap read width ×
        // height × 3 bytes without being told the length: 2 × 2 pixels need 12.
        if (image.width <= 0 || image.height <= 0 || image.rgb.size() != qsizetype(image.width) * image.height * 3)
            throw ModelRuntimeError(QStringLiteral("An image of %1 × %2 pixels needs %3 bytes of RGB data, not %4.")
                                        .arg(image.width)
                                        .arg(image.height)
                                        .arg(qint64(image.width) * image.height * 3)
                                        .arg(image.rgb.size()));
        const int alignment = m_projector->pixelAlignment();
        QSize size(image.width, image.height);
        QByteArray rgb = image.rgb;
        // An alignment of 0 leaves the image at its own size, and the pixel limits are then not
        // applied.
        if (alignment > 0) {
            const qint64 tokenArea = qint64(alignment) * alignment;
            // With an alignment of 28 the defaults come to 4 × 784 = 3136 and 16384 × 784 =
            // 12845056 pixels. A negative minimum falls back to the default, while a negative
            // maximum is kept and makes scaledSize() throw.
            const qint64 minPixels = input.processing.minPixels > 0 ? input.processing.minPixels : kDefaultMinTokens * tokenArea;
            const qint64 maxPixels = input.processing.maxPixels != 0 ? input.processing.maxPixels : kDefaultMaxTokens * tokenArea;
            const QSize target = scaledSize(size, alignment, minPixels, maxPixels);
            if (target != size) {
                rgb = scaledRGB(image, target);
                size = target;
            }
        }
        // The bitmap copies the pixels, so `rgb` may go away at the end of the iteration.
        mtmd::bitmap bitmap(uint32_t(size.width()), uint32_t(size.height()), reinterpret_cast<const unsigned char *>(rgb.constData()));
        if (!bitmap.ptr)
            throw ModelRuntimeError(QStringLiteral("The image could not be handed to the vision encoder."));
        bitmaps.push_back(std::move(bitmap));
    }
    // These pointers borrow from `bitmaps`, which must stay alive until mtmd_tokenize() returns.
    std::vector<const mtmd_bitmap *> bitmapPointers;
    bitmapPointers.reserve(bitmaps.size());
    for (const mtmd::bitmap &bitmap : bitmaps)
        bitmapPointers.push_back(bitmap.ptr.get());

    // Shared, because the closure below needs the chunks after prepare() has returned.
    auto chunks = std::shared_ptr<mtmd_input_chunks>(mtmd_input_chunks_init(), mtmd_input_chunks_free);
    // Special-token texts in the rendered prompt are the template's own markers; the vocabulary's
    // begin-of-sequence token is added here when it adds one, as the text processor does.
    const mtmd_input_text text{prompt.c_str(), prompt.size(), /*add_special=*/true, /*parse_special=*/true};
    // Cleared first so that a reason taken after a failure belongs to this call and not to an
    // earlier one.
    LlamaBackend::clearLastError();
    const int32_t status = mtmd_tokenize(projector, chunks.get(), &text, bitmapPointers.data(), bitmapPointers.size());
    if (status == 1)
        throw ModelRuntimeError(QStringLiteral("The prompt's image markers do not match its %1 image(s).").arg(bitmaps.size()));
    if (status != 0) {
        const QString reason = LlamaBackend::takeLastError();
        throw ModelRuntimeError(QStringLiteral("The image could not be prepared for the model%1")
                                    .arg(reason.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + reason));
    }

    LMInput prepared;
    // The text tokens, in order, for the penalties' window of recent tokens.
    for (size_t i = 0; i < mtmd_input_chunks_size(chunks.get()); ++i) {
        const mtmd_input_chunk *chunk = mtmd_input_chunks_get(chunks.get(), i);
        // Image chunks have no text tokens, so `tokens` can be shorter than `positions`: 10 text
        // tokens and an image of 64 cells give 10 and 74.
        if (mtmd_input_chunk_get_type(chunk) != MTMD_INPUT_CHUNK_TYPE_TEXT)
            continue;
        size_t count = 0;
        const llama_token *tokens = mtmd_input_chunk_get_tokens_text(chunk, &count);
        for (size_t t = 0; t < count; ++t)
            prepared.tokens.append(tokens[t]);
    }
    const auto cells = llama_pos(mtmd_helper_get_n_tokens(chunks.get()));
    prepared.positions = cells;
    // Captures shared pointers by value, so projector and chunks live as long as the closure does,
    // even if the processor is gone.
    prepared.evaluate = [projector = m_projector, chunks, cells](llama_context *context, int batchSize) {
        llama_pos next = 0;
        LlamaBackend::clearLastError();
        // Evaluation starts at position 0 of sequence 0, so that sequence must be empty in
        // `context`. The `true` asks for logits of the last token, which the first sample needs.
        // `next` receives the following position; the closure returns the cell count instead,
        // matching `positions`.
        const int32_t result = mtmd_helper_eval_chunks(projector->get(), context, chunks.get(), 0, 0, batchSize, true, &next);
        if (result != 0) {
            const QString reason = LlamaBackend::takeLastError();
            throw ModelRuntimeError(QStringLiteral("The model could not evaluate the image prompt (status %1)%2")
                                        .arg(result)
                                        .arg(reason.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + reason));
        }
        return cells;
    };
    return prepared;
}
