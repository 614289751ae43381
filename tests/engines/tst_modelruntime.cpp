#include "DirectTokenizerLoader.h"
#include "Generate.h"
#include "LLMModelFactory.h"
#include "LlamaBackend.h"
#include "ModelContainer.h"
#include "ModelRuntimeError.h"
#include "RuntimeMemory.h"
#include "SamplerChain.h"
#include "TestModels.h"

#include <QCoroFuture>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <mutex>

using namespace Qt::Literals::StringLiterals;

Q_DECLARE_METATYPE(GenerateParameters)

namespace {

GenerateParameters greedy(int maxTokens)
{
    GenerateParameters parameters;
    parameters.temperature = 0.0f;
    parameters.maxTokens = maxTokens;
    return parameters;
}

QStringList samplerNames(llama_sampler *chain)
{
    QStringList names;
    for (int i = 0; i < llama_sampler_chain_n(chain); ++i)
        names.append(QString::fromUtf8(llama_sampler_name(llama_sampler_chain_get(chain, i))));
    return names;
}

} // namespace

class ModelRuntimeTest : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<ModelContainer> m_container;

    // Runs an action in the container and waits for it (tests only).
    template<typename Action>
    auto perform(Action action)
    {
        auto future = m_container->perform(std::move(action));
        future.waitForFinished();
        return future.result();
    }

    [[nodiscard]] GenerateResult generateFrom(const QString &prompt, const GenerateParameters &parameters,
                                              const TokenCallback &callback = {}, std::optional<quint32> seed = 7)
    {
        return perform([=](ModelContext &context) {
            UserInput input;
            input.prompt = prompt;
            return generate(context.processor->prepare(input), parameters, context, callback, seed);
        });
    }

private Q_SLOTS:
    void initTestCase()
    {
        LlamaBackend::setThreadCount(2);
        // Loaded from a folder that is gone before the first generation: the container must not
        // need it.
        {
            QTemporaryDir folder;
            QVERIFY(QFile::copy(TestModels::benchModelPath(), folder.filePath(TestModels::textModelName())));
            DirectTokenizerLoader loader(folder.path());
            m_container = LLMModelFactory::shared().loadContainer(folder.path(), loader);
        }
        QVERIFY(m_container);
        QVERIFY(dynamic_cast<const WrappedTokenizer *>(m_container->tokenizer().get()));
    }

    void cleanup() { RuntimeMemory::clearCache(); }

    void greedyIsRepeatableAndStopsAtTheLimit()
    {
        const GenerateResult first = generateFrom(u"<|turn>user\nhi<turn|>\n<|turn>model\n"_s, greedy(16));
        const GenerateResult second = generateFrom(u"<|turn>user\nhi<turn|>\n<|turn>model\n"_s, greedy(16));
        QCOMPARE(first.tokens.size(), 16);
        QCOMPARE(first.stopReason, GenerateResult::StopReason::tokenLimit);
        QCOMPARE(second.tokens, first.tokens);
        // <bos> plus the prompt's tokens, turn markers as single tokens.
        QCOMPARE(first.promptTokenCount, m_container->tokenizer()->encode(u"<|turn>user\nhi<turn|>\n<|turn>model\n"_s, true).size());
    }

    void seededSamplingIsRepeatable()
    {
        GenerateParameters parameters;
        parameters.temperature = 0.7f;
        parameters.repetitionPenalty = 1.3f;
        parameters.maxTokens = 24;
        const GenerateResult a = generateFrom(u"Once"_s, parameters, {}, 42);
        const GenerateResult b = generateFrom(u"Once"_s, parameters, {}, 42);
        const GenerateResult c = generateFrom(u"Once"_s, parameters, {}, 43);
        QCOMPARE(a.tokens, b.tokens);
        QVERIFY(a.tokens != c.tokens);
    }

    void callbackSeesEveryTokenAndCanStop()
    {
        QList<qsizetype> sizes;
        TokenIds last;
        const TokenCallback callback = [&](const TokenIds &tokens) {
            sizes.append(tokens.size());
            last = tokens;
            return tokens.size() == 5 ? GenerateDisposition::stop : GenerateDisposition::more;
        };
        const GenerateResult result = generateFrom(u"Count"_s, greedy(50), callback);
        QCOMPARE(sizes, (QList<qsizetype>{1, 2, 3, 4, 5}));
        QCOMPARE(result.stopReason, GenerateResult::StopReason::callback);
        QCOMPARE(result.tokens, last);
    }

    // A prompt of well over 512 tokens is evaluated in steps of the prefill size (a single
    // decode of more than the context's batch size would fail).
    void longPromptIsPrefilledInSteps()
    {
        QString prompt;
        for (int i = 0; i < 300; ++i)
            prompt += u"word%1 "_s.arg(i);
        const GenerateResult result = generateFrom(prompt, greedy(4));
        QVERIFY2(result.promptTokenCount > 1024, qPrintable(QString::number(result.promptTokenCount)));
        QCOMPARE(result.tokens.size(), 4);
    }

    void promptLongerThanContextFails()
    {
        QString prompt;
        for (int i = 0; i < 1200; ++i)
            prompt += u"word%1 "_s.arg(i);
        QVERIFY_THROWS_EXCEPTION(ModelRuntimeError, (void)generateFrom(prompt, greedy(4)));
    }

    // With a rotating cache the generation goes on past the cache's size.
    void rotatingCacheKeepsGoing()
    {
        GenerateParameters parameters = greedy(100);
        parameters.maxKVSize = 48;
        const GenerateResult result = generateFrom(u"Rotate"_s, parameters);
        QCOMPARE(result.tokens.size(), 100);
    }

    void quantisedCache()
    {
        GenerateParameters parameters = greedy(8);
        parameters.kvBits = 8;
        QCOMPARE(generateFrom(u"Eight bits"_s, parameters).tokens.size(), 8);
        parameters.kvBits = 3;
        QVERIFY_THROWS_EXCEPTION(ModelRuntimeError, (void)generateFrom(u"Three bits"_s, parameters));
    }

    void samplerChain_data()
    {
        QTest::addColumn<GenerateParameters>("parameters");
        QTest::addColumn<QStringList>("samplers");
        QTest::addColumn<int>("penaltyWindow");

        GenerateParameters text;
        text.temperature = 0.7f;
        text.repetitionPenalty = 1.3f;
        text.repetitionContextSize = 20;
        QTest::addRow("text engine") << text << QStringList{u"penalties"_s, u"temp"_s, u"dist"_s} << 20;

        GenerateParameters vision;
        vision.temperature = 0.0f;
        vision.repetitionPenalty = 1.15f;
        vision.repetitionContextSize = 200;
        vision.frequencyPenalty = 0.3f;
        vision.frequencyContextSize = 200;
        QTest::addRow("vision engine") << vision << QStringList{u"penalties"_s, u"penalties"_s, u"greedy"_s} << 200;

        GenerateParameters all;
        all.temperature = 0.9f;
        all.topP = 0.95f;
        all.minP = 0.05f;
        all.topK = 40;
        all.repetitionPenalty = 1.1f;
        all.presencePenalty = 0.5f;
        all.presenceContextSize = 64;
        all.frequencyPenalty = 0.2f;
        all.frequencyContextSize = 10;
        QTest::addRow("every sampler") << all
                                       << QStringList{u"penalties"_s, u"penalties"_s, u"penalties"_s, u"top-p"_s, u"min-p"_s,
                                                      u"top-k"_s, u"temp"_s, u"dist"_s}
                                       << 64;

        GenerateParameters off;
        off.temperature = 0.5f;
        off.topP = 1.0f;
        off.topK = 0;
        off.minP = 0.0f;
        off.repetitionPenalty = 1.2f;
        off.repetitionContextSize = 0;
        off.presencePenalty = 0.0f;
        QTest::addRow("neutral settings left out") << off << QStringList{u"temp"_s, u"dist"_s} << 0;
    }

    void samplerChain()
    {
        QFETCH(GenerateParameters, parameters);
        QFETCH(QStringList, samplers);
        QFETCH(int, penaltyWindow);
        const LlamaSamplerPtr chain = makeSamplerChain(parameters, 262144, 1);
        QCOMPARE(samplerNames(chain.get()), samplers);
        QCOMPARE(::penaltyWindow(parameters), penaltyWindow);
    }

    // Actions run one at a time, in the order handed in, on one worker thread that is not the
    // caller's; an action's exception reaches the caller as itself.
    void containerRunsActionsOneAfterAnother()
    {
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        std::mutex mutex;
        QList<int> order;
        QSet<QThread *> threads;
        QList<QFuture<void>> futures;
        for (int i = 0; i < 6; ++i) {
            futures.append(m_container->perform([&, i](ModelContext &) {
                if (inside.fetch_add(1) != 0)
                    overlapped = true;
                QThread::msleep(5);
                {
                    std::lock_guard lock(mutex);
                    order.append(i);
                    threads.insert(QThread::currentThread());
                }
                inside.fetch_sub(1);
            }));
        }
        for (QFuture<void> &future : futures)
            future.waitForFinished();
        QVERIFY(!overlapped);
        QCOMPARE(order, (QList<int>{0, 1, 2, 3, 4, 5}));
        QCOMPARE(threads.size(), 1);
        QVERIFY(!threads.contains(QThread::currentThread()));

        QFuture<int> failing = m_container->perform([](ModelContext &) -> int { throw ModelRuntimeError(u"boom"_s); });
        const auto outcome = QCoro::waitFor([](QFuture<int> future) -> QCoro::Task<QString> {
            try {
                co_await future;
            } catch (const ModelRuntimeError &error) {
                co_return error.message();
            }
            co_return QString();
        }(failing));
        QCOMPARE(outcome, u"boom"_s);
    }

    // Idle generation buffers are kept for the next generation within the cache limit and freed
    // by clearCache().
    void cacheKeepsIdleBuffersUntilCleared()
    {
        RuntimeMemory::clearCache();
        QCOMPARE(RuntimeMemory::idleContextCount(), 0);
        (void)generateFrom(u"Keep"_s, greedy(4));
        QCOMPARE(RuntimeMemory::idleContextCount(), 1);
        QVERIFY(RuntimeMemory::cacheMemory() > 0);
        (void)generateFrom(u"Reuse"_s, greedy(4));
        QCOMPARE(RuntimeMemory::idleContextCount(), 1);
        RuntimeMemory::clearCache();
        QCOMPARE(RuntimeMemory::idleContextCount(), 0);
        QCOMPARE(RuntimeMemory::cacheMemory(), 0);

        const qint64 previous = RuntimeMemory::setCacheLimit(0);
        (void)generateFrom(u"Nothing kept"_s, greedy(4));
        QCOMPARE(RuntimeMemory::idleContextCount(), 0);
        RuntimeMemory::setCacheLimit(previous);
    }

    // Under the memory limit, idle buffers go before new ones are made; the limit is not a wall.
    void memoryLimitFreesIdleBuffersFirst()
    {
        (void)generateFrom(u"Small"_s, greedy(4));
        QCOMPARE(RuntimeMemory::idleContextCount(), 1);
        // A different shape cannot reuse the idle buffers.
        GenerateParameters otherShape = greedy(4);
        otherShape.prefillStepSize = 128;

        (void)generateFrom(u"Other shape"_s, otherShape);
        QCOMPARE(RuntimeMemory::idleContextCount(), 2);
        RuntimeMemory::clearCache();

        (void)generateFrom(u"Small"_s, greedy(4));
        const qint64 previous = RuntimeMemory::setMemoryLimit(1);
        (void)generateFrom(u"Other shape"_s, otherShape);
        QCOMPARE(RuntimeMemory::idleContextCount(), 1);
        RuntimeMemory::setMemoryLimit(previous);
    }

    // The limits are process-wide settings; the last one set wins, each on its own.
    void limitsAreProcessWide()
    {
        const qint64 memory = RuntimeMemory::memoryLimit();
        const qint64 cache = RuntimeMemory::cacheLimit();

        // Vision engine first, then the text engine.
        RuntimeMemory::setCacheLimit(3'000'000'000);
        RuntimeMemory::setMemoryLimit(3'500'000'000);
        RuntimeMemory::setMemoryLimit(2'000'000'000);
        QCOMPARE(RuntimeMemory::memoryLimit(), 2'000'000'000);
        QCOMPARE(RuntimeMemory::cacheLimit(), 3'000'000'000);

        // The other order.
        RuntimeMemory::setMemoryLimit(2'000'000'000);
        RuntimeMemory::setCacheLimit(3'000'000'000);
        RuntimeMemory::setMemoryLimit(3'500'000'000);
        QCOMPARE(RuntimeMemory::memoryLimit(), 3'500'000'000);
        QCOMPARE(RuntimeMemory::cacheLimit(), 3'000'000'000);

        RuntimeMemory::setMemoryLimit(memory);
        RuntimeMemory::setCacheLimit(cache);
    }
};

QTEST_GUILESS_MAIN(ModelRuntimeTest)
#include "tst_modelruntime.moc"
