#include "TestModels.h"
#include "engines/common/DirectTokenizerLoader.h"
#include "engines/common/ProcessorSupport.h"
#include "engines/runtime/ComputeDevice.h"
#include "engines/runtime/Generate.h"
#include "engines/runtime/LLMModelFactory.h"
#include "engines/runtime/LlamaBackend.h"
#include "engines/runtime/LoadedModels.h"
#include "engines/runtime/ModelContainer.h"
#include "engines/runtime/ModelRuntimeError.h"
#include "engines/runtime/RuntimeMemory.h"
#include "engines/runtime/SamplerChain.h"
#include "engines/runtime/WorkerCount.h"
#include "metrics/SystemMetrics.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include <sched.h>

using namespace Qt::Literals::StringLiterals;

Q_DECLARE_METATYPE(GenerateParameters)
Q_DECLARE_METATYPE(ComputeDevice::Choice)

namespace
{

// Loads the bench model from a folder that is gone before the first generation: the container
// must not need it.
std::shared_ptr<ModelContainer> loadTextModel()
{
    QTemporaryDir folder;
    if (!QFile::copy(TestModels::benchModelPath(), folder.filePath(TestModels::textModelName())))
        return nullptr;
    DirectTokenizerLoader loader(folder.path());
    return LLMModelFactory::shared().loadContainer(folder.path(), loader);
}

// The /proc folders of this process's threads that run a model (the containers' and llama.cpp's
// workers, which carry the name the worker count tells its own work by).
QStringList modelThreadFolders()
{
    QStringList folders;
    for (const QString &thread : QDir(u"/proc/self/task"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(u"/proc/self/task/%1/comm"_s.arg(thread));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "quorvinex-model")
            folders.append(u"/proc/self/task/"_s + thread);
    }
    return folders;
}

GenerateParameters greedy(int maxTokens)
{
    GenerateParameters parameters;
    parameters.temperature = 0.0f;
    parameters.maxTokens = maxTokens;
    return parameters;
}

// Greedy with the text engine's repetition penalty, so that the penalty's window over the prompt
// is part of what prompt reuse must reproduce.
GenerateParameters greedyChat(int maxTokens, int prefillStepSize = 512)
{
    GenerateParameters parameters = greedy(maxTokens);
    parameters.repetitionPenalty = 1.3f;
    parameters.repetitionContextSize = 20;
    parameters.prefillStepSize = prefillStepSize;
    return parameters;
}

// A conversation in the text engine's turn format: alternating user and model turns, then the
// cue for the model's turn.
QString conversation(const QStringList &turns)
{
    QString prompt = u"<|turn>system\nYou are a helpful assistant.<turn|>\n"_s;
    for (qsizetype i = 0; i < turns.size(); ++i)
        prompt += (i % 2 == 0 ? u"<|turn>user\n"_s : u"<|turn>model\n"_s) + turns.at(i) + u"<turn|>\n"_s;
    return prompt + u"<|turn>model\n"_s;
}

QStringList samplerNames(llama_sampler *chain)
{
    QStringList names;
    for (int i = 0; i < llama_sampler_chain_n(chain); ++i)
        names.append(QString::fromUtf8(llama_sampler_name(llama_sampler_chain_get(chain, i))));
    return names;
}

// A row of logits like a model's: a dozen likely tokens spread over the vocabulary, the rest far
// below them, from a fixed seed.
std::vector<float> fixedLogits(int32_t vocabularySize)
{
    std::mt19937 random(2024);
    std::normal_distribution<float> rest(-4.0f, 1.5f);
    std::vector<float> logits(static_cast<size_t>(vocabularySize));
    for (float &logit : logits)
        logit = rest(random);
    for (int i = 0; i < 12; ++i)
        logits[size_t(i) * size_t(vocabularySize / 12) + 7] = 1.0f + 0.5f * float(i) * (i % 2 == 0 ? 1.0f : -1.0f);
    return logits;
}

// The probability of every token under the settings, in double precision, from the definitions:
// each penalty over the count of the token in its window, then the temperature's softmax.
std::vector<double>
exactProbabilities(const std::vector<float> &logits, const GenerateParameters &p, const std::vector<llama_token> &window)
{
    std::vector<double> adjusted(logits.cbegin(), logits.cend());
    const auto penalise = [&](const std::optional<float> &penalty, int size, double repeat, double frequency, double presence) {
        if (!penalty || *penalty == 0.0f || size <= 0)
            return;
        std::map<llama_token, int> counts;
        for (size_t i = window.size() - std::min(window.size(), size_t(size)); i < window.size(); ++i)
            ++counts[window[i]];
        for (const auto &[token, count] : counts) {
            double &logit = adjusted[size_t(token)];
            logit = logit <= 0 ? logit * repeat : logit / repeat;
            logit -= count * frequency + presence;
        }
    };
    if (p.repetitionPenalty)
        penalise(p.repetitionPenalty, p.repetitionContextSize, *p.repetitionPenalty, 0, 0);
    if (p.presencePenalty)
        penalise(p.presencePenalty, p.presenceContextSize, 1, 0, *p.presencePenalty);
    if (p.frequencyPenalty)
        penalise(p.frequencyPenalty, p.frequencyContextSize, 1, *p.frequencyPenalty, 0);
    const double largest = *std::max_element(adjusted.cbegin(), adjusted.cend());
    double sum = 0;
    for (double &value : adjusted) {
        value = std::exp((value - largest) / p.temperature);
        sum += value;
    }
    for (double &value : adjusted)
        value /= sum;
    return adjusted;
}

// What llama.cpp's chain chooses from the row (without counting the choice).
llama_token chainChoice(llama_sampler *chain, const std::vector<float> &logits)
{
    std::vector<llama_token_data> candidates(logits.size());
    for (size_t i = 0; i < logits.size(); ++i)
        candidates[i] = {llama_token(i), logits[i], 0.0f};
    llama_token_data_array array{candidates.data(), candidates.size(), -1, false};
    llama_sampler_apply(chain, &array);
    return array.data[array.selected].id;
}

} // namespace

class ModelRuntimeTest : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<ModelContainer> m_container;
    bool m_softwareVulkan = false;

    // Runs an action in the container and waits for it (tests only).
    template<typename Action>
    auto perform(Action action)
    {
        auto future = m_container->perform(std::move(action));
        future.waitForFinished();
        return future.result();
    }

    [[nodiscard]] GenerateResult generateFrom(const QString &prompt,
                                              const GenerateParameters &parameters,
                                              const TokenCallback &callback = {},
                                              std::optional<quint32> seed = 7,
                                              PromptReuse reuse = PromptReuse::none)
    {
        return perform([=](ModelContext &context) {
            UserInput input;
            input.prompt = prompt;
            return generate(context.processor->prepare(input), parameters, context, callback, seed, reuse);
        });
    }

    [[nodiscard]] GenerateResult continueFrom(const QString &prompt, const GenerateParameters &parameters)
    {
        return generateFrom(prompt, parameters, {}, 7, PromptReuse::conversation);
    }

    [[nodiscard]] qsizetype commonPrefix(const QString &a, const QString &b) const
    {
        const TokenIds x = m_container->tokenizer()->encode(a, true);
        const TokenIds y = m_container->tokenizer()->encode(b, true);
        return std::mismatch(x.cbegin(), x.cend(), y.cbegin(), y.cend()).first - x.cbegin();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Only lavapipe is shown to llama.cpp, before it starts: the tests below may choose it,
        // and whatever GPU this machine has stays out of the way of the CPU-only cases.
        m_softwareVulkan = ComputeDevice::exposeSoftwareDevices();
        WorkerCount::setThreadCount(QUORVINEX_TEST_THREADS);
        // Loaded from a folder that is gone before the first generation: the container must not
        // need it.
        m_container = loadTextModel();
        QVERIFY(m_container);
        QVERIFY(dynamic_cast<const WrappedTokenizer *>(m_container->tokenizer().get()));
    }

    void cleanup()
    {
        RuntimeMemory::clearCache();
        RuntimeMemory::dropConversation();
        LlamaBackend::resumeWork();
        ComputeDevice::setChoice(ComputeDevice::Choice::Automatic);
    }

    // Without a fixed count, the count follows the processors of the affinity mask (hyper-threads
    // of one core once) and what other programs leave free of them; the fixed count stays fixed.
    // The load is the machine's own, so only its bounds are certain.
    void threadCountFollowsAffinity()
    {
        cpu_set_t original;
        CPU_ZERO(&original);
        QCOMPARE(sched_getaffinity(0, sizeof original, &original), 0);
        // One processor of each core the mask allows.
        std::set<QByteArray> cores;
        std::vector<int> onePerCore;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &original))
                continue;
            QFile siblings(u"/sys/devices/system/cpu/cpu%1/topology/thread_siblings"_s.arg(cpu));
            if (siblings.open(QIODevice::ReadOnly) && cores.insert(siblings.readAll().trimmed()).second)
                onePerCore.push_back(cpu);
        }
        if (cores.empty())
            QSKIP("No CPU topology in /sys.");
        WorkerCount::setThreadCount(0);
        const int usable = WorkerCount::usableCores();
        const int chosen = WorkerCount::threadCount();
        const auto narrowTo = [](const std::vector<int> &processors) {
            cpu_set_t mask;
            CPU_ZERO(&mask);
            for (int cpu : processors)
                CPU_SET(cpu, &mask);
            return sched_setaffinity(0, sizeof mask, &mask) == 0;
        };
        const bool narrowedToOne = narrowTo({onePerCore.front()});
        const int usableOfOne = WorkerCount::usableCores();
        const int chosenOfOne = WorkerCount::threadCount();
        const std::vector<int> four(onePerCore.begin(), onePerCore.begin() + std::min<std::size_t>(4, onePerCore.size()));
        const bool narrowedToFour = narrowTo(four);
        const int usableOfFour = WorkerCount::usableCores();
        const int chosenOfFour = WorkerCount::threadCount();
        QCOMPARE(sched_setaffinity(0, sizeof original, &original), 0);
        WorkerCount::setThreadCount(QUORVINEX_TEST_THREADS);

        QVERIFY(usable >= 1 && usable <= int(cores.size()));
        QVERIFY(chosen >= 1 && chosen <= usable);
        QVERIFY(narrowedToOne && narrowedToFour);
        QCOMPARE(usableOfOne, 1);
        QCOMPARE(chosenOfOne, 1);
        QVERIFY(usableOfFour >= 1 && usableOfFour <= int(four.size()));
        QVERIFY(chosenOfFour >= 1 && chosenOfFour <= usableOfFour);
        QCOMPARE(WorkerCount::usableCores(), usable);
        QCOMPARE(WorkerCount::threadCount(), QUORVINEX_TEST_THREADS);
    }

    // The build carries one CPU module per instruction-set level and loads the best this processor
    // runs; forced to the x86-64 baseline, as on an old processor, it answers token for token as
    // the best one does. Two loads of the tiny model in child processes: about 2 s.
    void cpuVariantsAnswerAlike()
    {
        if (ProcessorSupport::machine() != u"x86_64"_s)
            QSKIP("The baseline checked here is x86-64's.");
        const auto answer = [](const QString &variant) {
            QProcess process;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(u"QUORVINEX_CPU_VARIANT"_s, variant);
            process.setProcessEnvironment(environment);
            process.start(QStringLiteral(QUORVINEX_GREEDY_ANSWER), {TestModels::textModelPath()});
            process.waitForFinished(600'000);
            return std::pair{QString::fromUtf8(process.readAllStandardOutput()).trimmed(),
                             QString::fromUtf8(process.readAllStandardError())};
        };
        const auto [best, bestLog] = answer({});
        if (bestLog.contains(u"CPU backend: built in"_s))
            QSKIP("This build links one CPU backend in.");
        const auto [baseline, baselineLog] = answer(u"x64"_s);
        QVERIFY2(bestLog.contains(QRegularExpression(u"CPU backend: libggml-cpu-\\S+\\.so"_s)), qPrintable(bestLog));
        QVERIFY2(baselineLog.contains(u"CPU backend: libggml-cpu-x64.so;"_s), qPrintable(baselineLog));
        QVERIFY2(!best.isEmpty(), qPrintable(bestLog));
        QCOMPARE(baseline, best);
    }

    // A request that continues the kept conversation evaluates only what is new, and answers
    // exactly as from an empty cache: when the conversation grows, when an earlier turn is
    // edited, when it loses its last turns, and when it outgrows the kept context's shape.
    void reusedPrefixGivesTheColdAnswer_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<int>("firstStep");

        const QStringList turns = {u"Tell me about lighthouses."_s,
                                   u"They guide ships along dangerous coasts at night."_s,
                                   u"Who keeps them running today?"_s,
                                   u"Mostly automated systems, checked by a crew."_s,
                                   u"And in the past?"_s};
        QTest::addRow("grows") << conversation(turns.first(3)) << conversation(turns) << 512;
        QStringList edited = turns;
        edited[2] = u"Who paints them?"_s;
        QTest::addRow("branches") << conversation(turns) << conversation(edited) << 512;
        QTest::addRow("shrinks") << conversation(turns) << conversation(turns.first(3)) << 512;
        QTest::addRow("moves to a new shape") << conversation(turns.first(3)) << conversation(turns) << 128;
    }

    void reusedPrefixGivesTheColdAnswer()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(int, firstStep);

        (void)continueFrom(first, greedyChat(24, firstStep));
        QVERIFY(RuntimeMemory::conversationMemory() > 0);
        const GenerateResult warm = continueFrom(second, greedyChat(48));
        const GenerateResult cold = generateFrom(second, greedyChat(48));

        QCOMPARE(cold.reusedPromptTokenCount, 0);
        QCOMPARE(warm.promptTokenCount, cold.promptTokenCount);
        // At least the prompts' common prefix; never the whole prompt (its last token gives the
        // first logits).
        QVERIFY2(warm.reusedPromptTokenCount >= std::min<qsizetype>(commonPrefix(first, second), warm.promptTokenCount - 1),
                 qPrintable(QString::number(warm.reusedPromptTokenCount)));
        QVERIFY(warm.reusedPromptTokenCount < warm.promptTokenCount);
        QCOMPARE(warm.tokens.size(), 48);
        QCOMPARE(warm.tokens, cold.tokens);
    }

    // The kept conversation is live data: clearing the cache of idle buffers leaves it, while
    // the memory limit, a new model's load and its own model's unload drop it.
    void keptConversationLifetime()
    {
        const QString prompt = conversation({u"Hello there."_s});
        (void)continueFrom(prompt, greedyChat(8));
        const qint64 kept = RuntimeMemory::conversationMemory();
        QVERIFY(kept > 0);
        RuntimeMemory::clearCache();
        QCOMPARE(RuntimeMemory::conversationMemory(), kept);
        QVERIFY(continueFrom(prompt, greedyChat(8)).reusedPromptTokenCount > 0);

        // A generation without reuse leaves the conversation, unless its memory is needed.
        (void)generateFrom(u"Other"_s, greedy(4));
        QCOMPARE(RuntimeMemory::conversationMemory(), kept);
        RuntimeMemory::clearCache();
        const qint64 previous = RuntimeMemory::setMemoryLimit(1);
        (void)generateFrom(u"Other"_s, greedy(4));
        RuntimeMemory::setMemoryLimit(previous);
        QCOMPARE(RuntimeMemory::conversationMemory(), 0);
        QCOMPARE(continueFrom(prompt, greedyChat(8)).reusedPromptTokenCount, 0);

        // A new model's load.
        QVERIFY(RuntimeMemory::conversationMemory() > 0);
        std::shared_ptr<ModelContainer> other = loadTextModel();
        QVERIFY(other);
        QCOMPARE(RuntimeMemory::conversationMemory(), 0);
        QCOMPARE(continueFrom(prompt, greedyChat(8)).reusedPromptTokenCount, 0);

        // The other model keeps its own conversation in place of this one; its unload frees it.
        auto future = other->perform([prompt](ModelContext &context) {
            UserInput input;
            input.prompt = prompt;
            return generate(context.processor->prepare(input), greedyChat(8), context, {}, 7, PromptReuse::conversation);
        });
        future.waitForFinished();
        QVERIFY(RuntimeMemory::conversationMemory() > 0);
        QCOMPARE(continueFrom(prompt, greedyChat(8)).reusedPromptTokenCount, 0);
        auto again = other->perform([prompt](ModelContext &context) {
            UserInput input;
            input.prompt = prompt;
            return generate(context.processor->prepare(input), greedyChat(8), context, {}, 7, PromptReuse::conversation);
        });
        again.waitForFinished();
        QVERIFY(RuntimeMemory::conversationMemory() > 0);
        other.reset();
        QCOMPARE(RuntimeMemory::conversationMemory(), 0);
    }

    // A Vulkan device that runs on the processor is no GPU: the product keeps the model on the CPU
    // backend and has no GPU figure to show.
    void withoutGpuTheModelStaysOnTheCpu()
    {
        QVERIFY2(m_softwareVulkan, "no Vulkan device on the processor; scripts/setup installs mesa-vulkan-drivers");
        QCOMPARE(ComputeDevice::choice(), ComputeDevice::Choice::Automatic);
        QCOMPARE(ComputeDevice::current(), nullptr);
        QCOMPARE(m_container->configuration().device, u"CPU"_s);
        QVERIFY(!ComputeDevice::metricsDevice());

        SystemMetrics metrics(ComputeDevice::metricsDevice());
        metrics.sample();
        (void)generateFrom(u"Small"_s, greedy(4));
        metrics.sample();
        QCOMPARE(metrics.gpuMemoryPressure(), 0.0);
        QVERIFY(RuntimeMemory::deviceMemory(nullptr) > 0);

        // Asked for the CPU, the runtime stays there even with a Vulkan device at hand.
        ComputeDevice::setChoice(ComputeDevice::Choice::SoftwareVulkan);
        QVERIFY(ComputeDevice::current());
        ComputeDevice::setChoice(ComputeDevice::Choice::Cpu);
        QCOMPARE(ComputeDevice::current(), nullptr);
        QVERIFY(!ComputeDevice::metricsDevice());
    }

    void choiceFromEnvironment_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<ComputeDevice::Choice>("choice");
        QTest::addRow("unset") << QByteArray() << ComputeDevice::Choice::Automatic;
        QTest::addRow("auto") << QByteArray("auto") << ComputeDevice::Choice::Automatic;
        QTest::addRow("cpu") << QByteArray("cpu") << ComputeDevice::Choice::Cpu;
        QTest::addRow("CPU with blanks") << QByteArray(" CPU ") << ComputeDevice::Choice::Cpu;
        QTest::addRow("unknown word") << QByteArray("gpu") << ComputeDevice::Choice::Automatic;
    }

    void choiceFromEnvironment()
    {
        QFETCH(QByteArray, value);
        QFETCH(ComputeDevice::Choice, choice);
        if (value == "gpu")
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"QUORVINEX_COMPUTE_DEVICE=\"gpu\" is not understood"_s));
        QCOMPARE(ComputeDevice::parseChoice(value), choice);
    }

    // Lavapipe, chosen explicitly, runs every layer through the Vulkan backend. Its arithmetic
    // differs from the CPU backend's (other summation orders, its own f16 rounding), so greedy
    // answers agree while the best token leads clearly; on this model that is every token asked for.
    void vulkanAnswersLikeTheCpu()
    {
        QVERIFY2(m_softwareVulkan, "no Vulkan device on the processor; scripts/setup installs mesa-vulkan-drivers");
        ComputeDevice::setChoice(ComputeDevice::Choice::SoftwareVulkan);
        const ggml_backend_dev_t device = ComputeDevice::current();
        QVERIFY(device);

        SystemMetrics metrics(ComputeDevice::metricsDevice());
        metrics.sample();
        const double before = metrics.gpuMemoryPressure();

        std::shared_ptr<ModelContainer> onVulkan = loadTextModel();
        QVERIFY(onVulkan);
        QVERIFY2(onVulkan->configuration().device.startsWith(u"Vulkan"_s), qPrintable(onVulkan->configuration().device));
        QCOMPARE(m_container->configuration().device, u"CPU"_s);

        for (const QString &prompt : {u"<|turn>user\nhi<turn|>\n<|turn>model\n"_s, u"Small"_s, u"The quick brown fox"_s}) {
            const GenerateResult cpu = generateFrom(prompt, greedy(16));
            auto future = onVulkan->perform([&](ModelContext &context) {
                UserInput input;
                input.prompt = prompt;
                return generate(context.processor->prepare(input), greedy(16), context, {}, 7);
            });
            future.waitForFinished();
            const GenerateResult vulkan = future.result();
            QCOMPARE(vulkan.promptTokenCount, cpu.promptTokenCount);
            QCOMPARE(vulkan.tokens, cpu.tokens);
        }

        // Weights and working memory now sit on the device: the gauge moves, within its bounds.
        metrics.sample();
        const double loaded = metrics.gpuMemoryPressure();
        QVERIFY2(loaded > before, qPrintable(u"%1 after the load, %2 before"_s.arg(loaded).arg(before)));
        QVERIFY(loaded <= 1.0);
        QVERIFY(RuntimeMemory::deviceMemory(device) > 0);

        onVulkan.reset();
        RuntimeMemory::clearCache();
        QCOMPARE(RuntimeMemory::deviceMemory(device), 0);
        metrics.sample();
        QVERIFY(metrics.gpuMemoryPressure() < loaded);
    }

    // Closing the program stops a generation in flight before anything it uses goes away, and
    // refuses new ones.
    void closingStopsGenerationsInFlight()
    {
        std::atomic<bool> started = false;
        std::atomic<bool> stopReturned = false;
        std::atomic<bool> computedAfterStop = false;
        auto running = m_container->perform([&](ModelContext &context) {
            UserInput input;
            input.prompt = u"<|turn>user\nTell me a long story.<turn|>\n<|turn>model\n"_s;
            return generate(context.processor->prepare(input), greedy(100000), context, [&](const TokenIds &) {
                started = true;
                if (stopReturned)
                    computedAfterStop = true;
                return GenerateDisposition::more;
            });
        });
        QTRY_VERIFY(started.load());
        LlamaBackend::stopAllWork(std::chrono::seconds(60));
        stopReturned = true;
        QTRY_VERIFY(running.isFinished());
        QVERIFY(!computedAfterStop);
        QVERIFY_THROWS_EXCEPTION(ModelRuntimeError, (void)generateFrom(u"hi"_s, greedy(4)));
        LlamaBackend::resumeWork();
        QCOMPARE(generateFrom(u"hi"_s, greedy(4)).tokens.size(), 4);
    }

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
        QTest::addRow("every sampler")
            << all << QStringList{u"penalties"_s, u"penalties"_s, u"penalties"_s, u"top-p"_s, u"min-p"_s, u"top-k"_s, u"temp"_s, u"dist"_s}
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

    // Many draws from one fixed row, with fixed penalty windows, follow the exact probabilities
    // (a chi-square test at the 0.1 % level, over the tokens expected at least 5 times and the
    // rest together; fixed seeds, so the outcome is always the same), and the first draws are
    // those of llama.cpp's chain with the same seed.
    void drawsFollowTheProbabilities_data()
    {
        QTest::addColumn<GenerateParameters>("parameters");
        QTest::addColumn<int>("vocabularySize");
        QTest::addColumn<int>("draws");

        GenerateParameters text;
        text.temperature = 0.7f;
        text.repetitionPenalty = 1.3f;
        QTest::addRow("text engine, 262144 tokens") << text << 262144 << 4000;

        GenerateParameters every;
        every.temperature = 1.3f;
        every.repetitionPenalty = 1.1f;
        every.repetitionContextSize = 6;
        every.presencePenalty = -0.4f;
        every.presenceContextSize = 12;
        every.frequencyPenalty = 0.3f;
        every.frequencyContextSize = 30;
        QTest::addRow("every penalty, odd vocabulary") << every << 3001 << 20000;

        GenerateParameters cold;
        cold.temperature = 0.3f;
        cold.frequencyPenalty = 0.5f;
        QTest::addRow("low temperature") << cold << 5000 << 20000;
    }

    void drawsFollowTheProbabilities()
    {
        QFETCH(GenerateParameters, parameters);
        QFETCH(int, vocabularySize);
        QFETCH(int, draws);
        const std::vector<float> logits = fixedLogits(vocabularySize);
        // Likely tokens and unlikely ones, some more than once.
        const int step = vocabularySize / 12;
        std::vector<llama_token> window;
        for (int i = 0; i < 30; ++i)
            window.push_back(i % 3 == 0 ? llama_token((i % 12) * step + 7) : llama_token(i * 37 % vocabularySize));

        TokenSampler sampler(parameters, vocabularySize, 99);
        const LlamaSamplerPtr chain = makeSamplerChain(parameters, vocabularySize, 99);
        for (const llama_token token : window) {
            sampler.accept(token);
            llama_sampler_accept(chain.get(), token);
        }
        std::vector<int> counts(size_t(vocabularySize), 0);
        int alike = 0;
        constexpr int kCompared = 100;
        for (int i = 0; i < draws; ++i) {
            const llama_token token = sampler.sample(logits.data());
            QVERIFY(token >= 0 && token < vocabularySize);
            ++counts[size_t(token)];
            if (i < kCompared && chainChoice(chain.get(), logits) == token)
                ++alike;
        }
        // Float rounding may move a draw that falls on a boundary, nothing more.
        QVERIFY2(alike >= kCompared - 2, qPrintable(u"%1 of %2 draws as llama.cpp's"_s.arg(alike).arg(kCompared)));

        const std::vector<double> probabilities = exactProbabilities(logits, parameters, window);
        double chiSquare = 0;
        int categories = 0;
        double restExpected = 0;
        int restSeen = 0;
        for (size_t token = 0; token < probabilities.size(); ++token) {
            const double expected = probabilities[token] * draws;
            if (expected < 5) {
                restExpected += expected;
                restSeen += counts[token];
                continue;
            }
            chiSquare += (counts[token] - expected) * (counts[token] - expected) / expected;
            ++categories;
        }
        if (restExpected > 0) {
            chiSquare += (restSeen - restExpected) * (restSeen - restExpected) / restExpected;
            ++categories;
        }
        QVERIFY(categories >= 3);
        // The chi-square distribution's 99.9th percentile (Wilson and Hilferty's approximation).
        const double freedom = categories - 1;
        const double critical = freedom * std::pow(1 - 2 / (9 * freedom) + 3.09 * std::sqrt(2 / (9 * freedom)), 3);
        QVERIFY2(chiSquare < critical,
                 qPrintable(u"chi-square %1 over %2 categories, limit %3"_s.arg(chiSquare).arg(categories).arg(critical)));
    }

    // At temperature 0 the choice is exactly llama.cpp's greedy chain's, ties (the first of
    // equal logits) and penalties included, on rows where ties are common.
    void greedyIsExact_data()
    {
        QTest::addColumn<GenerateParameters>("parameters");
        QTest::addColumn<int>("vocabularySize");

        GenerateParameters vision;
        vision.temperature = 0.0f;
        vision.repetitionPenalty = 1.15f;
        vision.repetitionContextSize = 200;
        vision.frequencyPenalty = 0.3f;
        vision.frequencyContextSize = 200;
        QTest::addRow("vision engine") << vision << 70001;

        GenerateParameters plain;
        plain.temperature = 0.0f;
        QTest::addRow("no penalty") << plain << 4096;

        GenerateParameters encouraging;
        encouraging.temperature = -1.0f;
        encouraging.repetitionPenalty = 0.8f;
        encouraging.presencePenalty = -0.5f;
        QTest::addRow("penalties that favour repeats") << encouraging << 1029;
    }

    void greedyIsExact()
    {
        QFETCH(GenerateParameters, parameters);
        QFETCH(int, vocabularySize);
        std::mt19937 random(5);
        std::uniform_int_distribution<int> level(-3, 3);
        std::uniform_int_distribution<llama_token> anyToken(0, vocabularySize - 1);
        std::vector<float> logits(static_cast<size_t>(vocabularySize));
        for (int row = 0; row < 100; ++row) {
            std::vector<llama_token> largest;
            for (size_t i = 0; i < logits.size(); ++i) {
                logits[i] = float(level(random));
                if (logits[i] == 3.0f)
                    largest.push_back(llama_token(i));
            }
            std::uniform_int_distribution<size_t> anyLargest(0, largest.size() - 1);
            TokenSampler sampler(parameters, vocabularySize, 1);
            const LlamaSamplerPtr chain = makeSamplerChain(parameters, vocabularySize, 1);
            for (int i = 0; i < 40; ++i) {
                // Often the first of the largest, whose penalty hands the choice to the next.
                const llama_token token = i % 4 == 0 ? largest.front() : i % 2 == 0 ? largest[anyLargest(random)] : anyToken(random);
                sampler.accept(token);
                llama_sampler_accept(chain.get(), token);
            }
            QCOMPARE(sampler.sample(logits.data()), chainChoice(chain.get(), logits));
        }
    }

    // The tokenizer of a loaded model's file uses that model's vocabulary, not a second copy; a
    // changed file under the same name is not taken for it, and nothing is kept once both are gone.
    void tokenizerSharesTheLoadedVocabulary()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(TestModels::textModelName());
        QVERIFY(QFile::copy(TestModels::benchModelPath(), path));
        DirectTokenizerLoader loader(folder.path());
        std::shared_ptr<ModelContainer> container = LLMModelFactory::shared().loadContainer(folder.path(), loader);
        std::shared_ptr<llama_model> shared = LoadedModels::loadedModel(path);
        QVERIFY(shared);
        QFuture<llama_model *> loaded = container->perform([](ModelContext &context) {
            return context.model->get();
        });
        loaded.waitForFinished();
        QCOMPARE(shared.get(), loaded.result());
        // Held by the model, its tokenizer and this test.
        QCOMPARE(shared.use_count(), 3);
        const TokenIds encoded = container->tokenizer()->encode(u"Hello there"_s, false);
        QCOMPARE(container->tokenizer()->decode(encoded, false), u"Hello there"_s);

        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::copy(TestModels::benchModelPath(), path));
        QVERIFY(!LoadedModels::loadedModel(path));

        const std::weak_ptr<llama_model> watched = shared;
        shared.reset();
        container.reset();
        QVERIFY(watched.expired());
    }

    // Actions run one at a time, in the order handed in, on a worker thread that is not the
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
        QVERIFY(!threads.contains(QThread::currentThread()));

        QFuture<int> failing = m_container->perform([](ModelContext &) -> int {
            throw ModelRuntimeError(u"boom"_s);
        });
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

    // A generation's threads (the container's worker and the workers llama.cpp starts from it)
    // carry the model threads' name, which the worker count tells its own work by, and all of them
    // end once the container has nothing to do: an idle model's OpenMP team would put every
    // other model's team to sleep at its barriers.
    void idleContainerKeepsNoThread()
    {
        const auto modelThreads = [] {
            return int(modelThreadFolders().size());
        };
        int during = 0;
        const GenerateResult result = generateFrom(u"hi"_s, greedy(4), [&](const TokenIds &) {
            during = std::max(during, modelThreads());
            return GenerateDisposition::more;
        });
        QCOMPARE(result.tokens.size(), 4);
        QCOMPARE(during, QUORVINEX_TEST_THREADS);
        QTRY_COMPARE(modelThreads(), 0);
    }

    // A count raised while an evaluation runs starts it again with the new count, and the answer
    // is the one the new count gives from the start: llama.cpp takes the stopped batch back out
    // of the cache. The count is raised once the model's thread has run for a while, so that the
    // prompt is being evaluated, whatever else the machine runs. About 1 s.
    void raisedCountRestartsTheEvaluation()
    {
        QString prompt;
        for (int i = 0; i < 300; ++i)
            prompt += u"word%1 "_s.arg(i);
        const GenerateResult expected = generateFrom(prompt, greedy(32));
        const auto modelThreadsRan = [] {
            qint64 nanoseconds = 0;
            for (const QString &folder : modelThreadFolders()) {
                QFile schedstat(folder + u"/schedstat"_s);
                if (schedstat.open(QIODevice::ReadOnly))
                    nanoseconds += schedstat.readAll().split(' ').value(0).toLongLong();
            }
            return nanoseconds;
        };
        static std::atomic<int> restarts = 0;
        restarts = 0;
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &message) {
            if (message.contains(u"the evaluation starts again"_s))
                ++restarts;
        });
        QLoggingCategory::setFilterRules(u"quorvinex.engines.debug=true"_s);
        WorkerCount::setThreadCount(1);
        const qint64 before = modelThreadsRan();
        QFuture<GenerateResult> running = m_container->perform([&](ModelContext &context) {
            UserInput input;
            input.prompt = prompt;
            return generate(context.processor->prepare(input), greedy(32), context, {}, 7);
        });
        while (!running.isFinished() && modelThreadsRan() - before < 30'000'000)
            QThread::usleep(200);
        WorkerCount::setThreadCount(QUORVINEX_TEST_THREADS);
        running.waitForFinished();
        QLoggingCategory::setFilterRules({});
        qInstallMessageHandler(previous);
        QCOMPARE(restarts.load(), 1);
        QCOMPARE(running.result().tokens, expected.tokens);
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
