// OCR latency on the tiny vision test model, split into the engine's three stages: decoding the
// photo (and turning it upright), preparing the input (pixel budget, chat template, image
// preprocessing and tokenizing) and generating (image encoding, prompt evaluation and the
// answer). The model's weights are random, so the figures measure the runtime's own overhead
// around a real model's work, not a real model's speed.
#include "TestImages.h"
#include "TestModels.h"
#include "engines/common/DirectTokenizerLoader.h"
#include "engines/runtime/Generate.h"
#include "engines/runtime/ModelContainer.h"
#include "engines/runtime/VisionModelFactory.h"
#include "engines/vision/DecodedImage.h"
#include "engines/vision/MacVisionEngine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace
{

constexpr int kRuns = 5;
constexpr int kMaxTokens = 64;

// A 1280 x 960 photo stored sideways (960 x 1280) with EXIF orientation 6, as a phone held
// upright sends it; smooth gradients with some texture, so JPEG has work to do.
QByteArray samplePhoto()
{
    QImage stored(960, 1280, QImage::Format_RGB32);
    for (int y = 0; y < stored.height(); ++y) {
        for (int x = 0; x < stored.width(); ++x)
            stored.setPixel(x, y, qRgb(x * 255 / 960, y * 255 / 1280, ((x / 8) ^ (y / 8)) & 1 ? 200 : 60));
    }
    return TestImages::jpegWithOrientation(stored, 6, 90);
}

struct Figures {
    std::vector<double> ms;

    void add(qint64 nanoseconds)
    {
        ms.push_back(double(nanoseconds) / 1e6);
    }
    [[nodiscard]] double median() const
    {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
    [[nodiscard]] double best() const
    {
        return *std::min_element(ms.begin(), ms.end());
    }
};

void print(const char *stage, const Figures &figures, const QString &detail)
{
    std::printf("  %-9s median %8.1f ms   best %8.1f ms   %s\n", stage, figures.median(), figures.best(), qPrintable(detail));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString directory = QFileInfo(TestModels::visionModelPath()).path();

    QElapsedTimer timer;
    timer.start();
    DirectTokenizerLoader loader(directory);
    const std::shared_ptr<ModelContainer> container = VisionModelFactory::shared().loadContainer(directory, loader);
    std::printf("vision test model loaded (unencrypted, from %s) in %.1f ms\n", qPrintable(directory), double(timer.nsecsElapsed()) / 1e6);

    const QByteArray photo = samplePhoto();
    for (const qint64 maxPixels : {MacVisionEngine::minimumPixels, qint64(1'003'520), qint64(2'007'040)}) {
        Figures decode;
        Figures prepare;
        Figures generation;
        qsizetype imageCells = 0;
        qsizetype answerTokens = 0;
        QSize upright;
        // One run first that is not counted: the first encode sizes the encoder's buffers.
        for (int run = -1; run < kRuns; ++run) {
            timer.restart();
            const std::optional<DecodedImage> decoded = DecodedImage::decode(photo, maxPixels);
            const UserInput::Image image = decoded->rgbImage();
            const qint64 decodeTime = timer.nsecsElapsed();
            upright = decoded->image.size();

            struct Timed {
                qint64 prepare = 0;
                qint64 generate = 0;
                qsizetype imageCells = 0;
                qsizetype tokens = 0;
            };
            const Timed timed = container
                                    ->perform([image, maxPixels](ModelContext &context) {
                                        Timed result;
                                        QElapsedTimer stage;
                                        stage.start();
                                        const UserInput input =
                                            MacVisionEngine::ocrInput(image, u"Read all the text in this image."_s, maxPixels);
                                        const LMInput prepared = context.processor->prepare(input);
                                        result.prepare = stage.nsecsElapsed();
                                        result.imageCells = prepared.positions - prepared.tokens.size();
                                        stage.restart();
                                        const GenerateResult generated =
                                            generate(prepared, MacVisionEngine::visionGenerateParameters(kMaxTokens), context, {});
                                        (void)context.tokenizer->decode(generated.tokens, false);
                                        result.generate = stage.nsecsElapsed();
                                        result.tokens = generated.tokens.size();
                                        return result;
                                    })
                                    .result();
            if (run < 0)
                continue;
            decode.add(decodeTime);
            prepare.add(timed.prepare);
            generation.add(timed.generate);
            imageCells = timed.imageCells;
            answerTokens = timed.tokens;
        }
        std::printf("maxPixels %lld: %lld image tokens, answer of %lld tokens (at most %d), %d runs\n",
                    static_cast<long long>(maxPixels),
                    static_cast<long long>(imageCells),
                    static_cast<long long>(answerTokens),
                    kMaxTokens,
                    kRuns);
        print("decode",
              decode,
              u"%1-byte JPEG, EXIF 6, to %2 x %3 upright RGB"_s.arg(photo.size()).arg(upright.width()).arg(upright.height()));
        print("prepare", prepare, u"pixel budget, chat template, mtmd tokenize"_s);
        print("generate", generation, u"image encode, prompt evaluation, answer"_s);
    }
    return 0;
}
