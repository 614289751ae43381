#include "TestModels.h"
#include "engines/common/DirectTokenizerLoader.h"
#include "engines/runtime/ComputeDevice.h"
#include "engines/runtime/Generate.h"
#include "engines/runtime/ModelContainer.h"
#include "engines/runtime/ModelRuntimeError.h"
#include "engines/runtime/RuntimeMemory.h"
#include "engines/runtime/VisionInputProcessor.h"
#include "engines/runtime/VisionModelFactory.h"
#include "engines/runtime/WorkerCount.h"
#include "engines/vision/MacVisionEngine.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <mtmd.h>

Q_DECLARE_METATYPE(UserInput)

using namespace Qt::Literals::StringLiterals;

namespace
{

// Ids of the fixture's vocabulary (Qwen2-VL's).
constexpr TokenId imStart = 151644;
constexpr TokenId visionStart = 151652;
constexpr TokenId visionEnd = 151653;

UserInput::Image flatImage(int width, int height, char shade = char(128))
{
    UserInput::Image image;
    image.width = width;
    image.height = height;
    image.rgb = QByteArray(qsizetype(width) * height * 3, shade);
    for (qsizetype i = 0; i < image.rgb.size(); i += 7)
        image.rgb[i] = char(i % 251); // some texture, so the encoder sees more than one colour
    return image;
}

UserInput ocrInput(const UserInput::Image &image, qint64 maxPixels, const QString &instruction = u"Read the text."_s)
{
    const QVariantMap imagePart{{u"type"_s, u"image"_s}};
    const QVariantMap textPart{{u"type"_s, u"text"_s}, {u"text"_s, instruction}};
    UserInput input;
    input.prompt = QList<QVariantMap>{{{u"role"_s, u"user"_s}, {u"content"_s, QVariantList{imagePart, textPart}}}};
    input.images = {image};
    input.processing.minPixels = MacVisionEngine::minimumPixels;
    input.processing.maxPixels = maxPixels;
    return input;
}

std::shared_ptr<ModelContainer> loadVisionModel()
{
    const QString directory = QFileInfo(TestModels::visionModelPath()).path();
    DirectTokenizerLoader loader(directory);
    return VisionModelFactory::shared().loadContainer(directory, loader);
}

// The greedy answer to a flat picture of the given shade.
TokenIds readFlatImage(ModelContainer &container, char shade)
{
    return container
        .perform([shade](ModelContext &context) {
            const LMInput prepared = context.processor->prepare(ocrInput(flatImage(640, 480, shade), 1'003'520));
            return generate(prepared, MacVisionEngine::visionGenerateParameters(24), context, {}).tokens;
        })
        .result();
}

} // namespace

class VisionRuntimeTest : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<ModelContainer> m_container;
    bool m_softwareVulkan = false;

    template<typename Action>
    auto inContainer(Action action)
    {
        auto future = m_container->perform(std::move(action));
        // Rethrows what the action threw.
        return future.result();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Only lavapipe is shown to llama.cpp, before it starts, so that one case can choose it.
        m_softwareVulkan = ComputeDevice::exposeSoftwareDevices();
        WorkerCount::setThreadCount(QUORVINEX_TEST_THREADS);
        m_container = loadVisionModel();
        QVERIFY(m_container);
        QCOMPARE(m_container->configuration().device, u"CPU"_s);
        QCOMPARE(m_container->configuration().name, u"tiny random qwen2vl (test model)"_s);
    }

    void cleanupTestCase()
    {
        m_container.reset();
    }

    // A folder with only the language model is not a vision-language model.
    void folderWithoutProjector()
    {
        QTemporaryDir folder;
        QVERIFY(QFile::copy(TestModels::visionModelPath(), folder.filePath(u"model.gguf"_s)));
        DirectTokenizerLoader loader(folder.path());
        QVERIFY_THROWS_EXCEPTION(ModelRuntimeError, (void)VisionModelFactory::shared().loadContainer(folder.path(), loader));
    }

    // The message goes through the model's chat template; the image part becomes the image,
    // between the projector's begin and end markers.
    void promptLayout()
    {
        const auto [text, imageCells] = inContainer([](ModelContext &context) {
            const LMInput prepared = context.processor->prepare(ocrInput(flatImage(1000, 500), 1'003'520));
            return std::pair{context.tokenizer->decode(prepared.tokens, false), prepared.positions - prepared.tokens.size()};
        });
        QCOMPARE(text,
                 u"<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n<|vision_start|><|vision_end|>"
                 u"Read the text.<|im_end|>\n<|im_start|>assistant\n"_s);
        // 1000 x 500 grows to the minimum: 1232 x 616, one token per 28 x 28 pixels.
        QCOMPARE(imageCells, qsizetype(44 * 22));

        const TokenIds tokens = inContainer([](ModelContext &context) {
            return context.processor->prepare(ocrInput(flatImage(64, 64), 1'003'520)).tokens;
        });
        QCOMPARE(tokens.first(), imStart);
        QVERIFY(tokens.indexOf(visionStart) >= 0);
        QCOMPARE(tokens.indexOf(visionEnd), tokens.indexOf(visionStart) + 1);
    }

    void pixelBudget_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<qint64>("maxPixels");
        QTest::addRow("small image grows") << QSize(320, 240) << qint64(1'003'520);
        QTest::addRow("large image shrinks") << QSize(3000, 2000) << qint64(1'003'520);
        QTest::addRow("tall image") << QSize(300, 1800) << qint64(1'003'520);
        QTest::addRow("larger budget") << QSize(3000, 2000) << qint64(2'000'000);
    }

    // The image reaches the encoder at the budget's size: its token count is that size's.
    void pixelBudget()
    {
        QFETCH(QSize, size);
        QFETCH(qint64, maxPixels);
        const QSize scaled = VisionInputProcessor::scaledSize(size, 28, MacVisionEngine::minimumPixels, maxPixels);
        const qsizetype imageCells = inContainer([size, maxPixels](ModelContext &context) {
            const LMInput prepared = context.processor->prepare(ocrInput(flatImage(size.width(), size.height()), maxPixels));
            return prepared.positions - prepared.tokens.size();
        });
        QCOMPARE(imageCells, qsizetype(scaled.width() / 28) * (scaled.height() / 28));
        QVERIFY(imageCells * 28 * 28 >= MacVisionEngine::minimumPixels);
        QVERIFY(imageCells * 28 * 28 <= maxPixels);
    }

    // The vision settings generate greedily: the same image gives the same answer, another image
    // another one.
    void generation()
    {
        const TokenIds first = readFlatImage(*m_container, char(40));
        QVERIFY(!first.isEmpty());
        QVERIFY(first.size() <= 24);
        QCOMPARE(readFlatImage(*m_container, char(40)), first);
        QVERIFY(readFlatImage(*m_container, char(220)) != first);
    }

    // Lavapipe, chosen explicitly, runs the image encoder and every layer through the Vulkan
    // backend. Its arithmetic differs from the CPU backend's (summation order, f16 rounding in the
    // encoder), and this random-weight model's logits lie close together, so the greedy answers
    // agree on their start and may part later (here after 17 of 24 tokens on the dark image, 7 on
    // the light one).
    void vulkanReadsLikeTheCpu()
    {
        QVERIFY2(m_softwareVulkan, "no Vulkan device on the processor; scripts/setup installs mesa-vulkan-drivers");
        ComputeDevice::setChoice(ComputeDevice::Choice::SoftwareVulkan);
        const auto automatic = qScopeGuard([] {
            ComputeDevice::setChoice(ComputeDevice::Choice::Automatic);
        });
        const ggml_backend_dev_t device = ComputeDevice::current();
        QVERIFY(device);
        const qint64 before = RuntimeMemory::deviceMemory(device);

        const std::shared_ptr<ModelContainer> onVulkan = loadVisionModel();
        QVERIFY(onVulkan);
        QVERIFY2(onVulkan->configuration().device.startsWith(u"Vulkan"_s), qPrintable(onVulkan->configuration().device));
        // The projector's weights count on the device with the language model's.
        QVERIFY(RuntimeMemory::deviceMemory(device) > before + QFileInfo(TestModels::visionProjectorPath()).size());

        for (const char shade : {char(40), char(220)}) {
            const TokenIds vulkan = readFlatImage(*onVulkan, shade);
            const TokenIds cpu = readFlatImage(*m_container, shade);
            qsizetype same = 0;
            while (same < vulkan.size() && same < cpu.size() && vulkan[same] == cpu[same])
                ++same;
            qInfo("shade %d: the first %lld of %lld tokens agree", int(uchar(shade)), qlonglong(same), qlonglong(cpu.size()));
            QVERIFY2(same >= 4, qPrintable(u"only %1 tokens agree"_s.arg(same)));
        }
    }

    void unusableInput_data()
    {
        QTest::addColumn<UserInput>("input");
        QTest::addRow("budget below one token") << ocrInput(flatImage(640, 480), 500);
        QTest::addRow("negative budget") << ocrInput(flatImage(640, 480), -1);
        UserInput shortData = ocrInput(flatImage(640, 480), 1'003'520);
        shortData.images[0].rgb.chop(3);
        QTest::addRow("RGB data too short") << shortData;
        UserInput twoImages = ocrInput(flatImage(64, 64), 1'003'520);
        twoImages.images.append(flatImage(64, 64));
        QTest::addRow("more images than markers") << twoImages;
        UserInput textPrompt = ocrInput(flatImage(64, 64), 1'003'520);
        textPrompt.prompt = u"no marker here"_s;
        QTest::addRow("plain prompt without marker") << textPrompt;
    }

    // Preparation fails with a runtime error, and the container goes on serving.
    void unusableInput()
    {
        QFETCH(UserInput, input);
        QVERIFY_THROWS_EXCEPTION(ModelRuntimeError, inContainer([input](ModelContext &context) {
                                     (void)context.processor->prepare(input);
                                     return 0;
                                 }));
        const qsizetype tokens = inContainer([](ModelContext &context) {
            return context.processor->prepare(ocrInput(flatImage(64, 64), 1'003'520)).tokens.size();
        });
        QVERIFY(tokens > 0);
    }

    // A plain-text prompt carries the marker itself.
    void plainPromptWithMarker()
    {
        UserInput input = ocrInput(flatImage(64, 64), 1'003'520);
        input.prompt = u"<|im_start|>user\n"_s + QString::fromUtf8(mtmd_default_marker()) + u"Read.<|im_end|>\n<|im_start|>assistant\n"_s;
        const QString text = inContainer([input](ModelContext &context) {
            return context.tokenizer->decode(context.processor->prepare(input).tokens, false);
        });
        QCOMPARE(text, u"<|im_start|>user\n<|vision_start|><|vision_end|>Read.<|im_end|>\n<|im_start|>assistant\n"_s);
    }
};

QTEST_GUILESS_MAIN(VisionRuntimeTest)
#include "tst_visionruntime.moc"
