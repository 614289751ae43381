// Answers on a desktop that is doing other things: the text engine's answer time (prompt and a
// fixed number of new tokens, its own settings and worker count) on a model of realistic shape that
// make-test-model writes at run time, quiet, beside two busy threads and beside one busy thread per
// processor (stress-ng's, other programs to us), and quiet on a 4- and a 2-core slice of the
// processors; llama-completion with llama.cpp's default settings the same way (on a slice with -t
// set to it), counted whole: prompt, generation and sampling. Then the time one token's sampling
// takes, ours on the model's real logits and llama-completion's; and, while the application's real
// window shows its dashboard with a request running, the chats coming from the phone through the
// real relay, the answer time and what the window costs while it idles. Quiet and loaded runs
// alternate, so all see the same machine. Prints figures; asserts nothing.
//
// Environment: QUORVINEX_BENCH_RUNS (default 5) answers per figure, QUORVINEX_BENCH_TOKENS (default
// 48), QUORVINEX_BENCH_SIZE_MB (default 500), QUORVINEX_BENCH_SECONDS (default 10) per idle figure,
// QUORVINEX_BENCH_THREADS (default: the engine's own choice), QUORVINEX_BENCH_PATIENCE (default 300)
// seconds after which a llama-completion run is stopped and counted as that long.
#include "BenchFigures.h"
#include "BenchText.h"
#include "HeadlessRoad.h"
#include "TestModels.h"
#include "TestService.h"
#include "WindowDriver.h"
#include "engines/common/DirectTokenizerLoader.h"
#include "engines/runtime/ComputeDevice.h"
#include "engines/runtime/Generate.h"
#include "engines/runtime/LLMModelFactory.h"
#include "engines/runtime/LlamaBackend.h"
#include "engines/runtime/ModelContainer.h"
#include "engines/runtime/RuntimeMemory.h"
#include "engines/runtime/SamplerChain.h"
#include "engines/runtime/WorkerCount.h"
#include "engines/text/MacMLXEngine.h"
#include "engines/vision/MacVisionEngine.h"
#include "session/AppState.h"
#include "ui/QmlTypes.h"

#include <common.h>

#include <QCoroFuture>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QtConcurrentRun>

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

Q_IMPORT_QML_PLUGIN(Quorvinex_UiPlugin)

using namespace Qt::Literals::StringLiterals;

namespace
{

const QString prompt = MacMLXEngine::buildTurnPrompt(u"You are a helpful assistant."_s, {}, benchParagraph(0, 8));

// Processes that only compute, as other busy programs would: each of `count` threads wants a
// processor all the time. Given a second to start, so the figure measures the answer beside them.
class BusyThreads
{
public:
    explicit BusyThreads(int count)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(u"stress-ng"_s, {u"--cpu"_s, QString::number(count), u"--cpu-method"_s, u"int64"_s, u"--quiet"_s});
        if (!m_process.waitForStarted())
            std::fprintf(stderr, "stress-ng did not start: the loaded figures are quiet ones\n");
        QThread::sleep(1);
    }
    ~BusyThreads()
    {
        // stress-ng's parent stops its workers on SIGTERM.
        m_process.terminate();
        if (!m_process.waitForFinished(10'000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    BusyThreads(const BusyThreads &) = delete;
    BusyThreads &operator=(const BusyThreads &) = delete;

private:
    QProcess m_process;
};

// Every thread of this process on `processors` (the model's workers included), or back on the
// mask it had; the engine's worker count reads the mask of the thread that generates.
class ProcessorSlice
{
public:
    explicit ProcessorSlice(const std::vector<int> &processors)
    {
        CPU_ZERO(&m_original);
        sched_getaffinity(0, sizeof m_original, &m_original);
        cpu_set_t slice;
        CPU_ZERO(&slice);
        for (int cpu : processors)
            CPU_SET(cpu, &slice);
        applyToEveryThread(slice);
    }
    ~ProcessorSlice()
    {
        applyToEveryThread(m_original);
    }
    ProcessorSlice(const ProcessorSlice &) = delete;
    ProcessorSlice &operator=(const ProcessorSlice &) = delete;

private:
    static void applyToEveryThread(const cpu_set_t &mask)
    {
        if (DIR *tasks = opendir("/proc/self/task")) {
            while (const dirent *entry = readdir(tasks)) {
                if (entry->d_name[0] != '.')
                    sched_setaffinity(pid_t(std::atol(entry->d_name)), sizeof mask, &mask);
            }
            closedir(tasks);
        }
    }

    cpu_set_t m_original;
};

// The last `count` processors of this process's affinity mask, and taskset's list of them.
std::vector<int> lastProcessors(int count)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> processors;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && int(processors.size()) < count; --cpu) {
        if (CPU_ISSET(cpu, &allowed))
            processors.insert(processors.begin(), cpu);
    }
    return processors;
}

QString processorList(const std::vector<int> &processors)
{
    QStringList list;
    for (int cpu : processors)
        list << QString::number(cpu);
    return list.join(u',');
}

// One answer on the container with the text engine's settings, stopped after `tokens` new tokens
// (a generated model seldom ends by itself); seconds from the prompt to the last token.
double answerSeconds(ModelContainer &container, int tokens)
{
    QElapsedTimer timer;
    timer.start();
    QFuture<GenerateResult> future = container.perform([tokens](ModelContext &context) {
        UserInput input;
        input.prompt = prompt;
        return generate(context.processor->prepare(input),
                        MacMLXEngine::textGenerateParameters(),
                        context,
                        [tokens](const TokenIds &generated) {
                            return generated.size() >= tokens ? GenerateDisposition::stop : GenerateDisposition::more;
                        });
    });
    future.waitForFinished();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    RuntimeMemory::clearCache();
    return seconds;
}

// The relay's text engine in the window phase: every chat is one measured answer on the container;
// the loads, and the load state the dashboard shows, are the real text engine's.
class MeasuredEngine final : public LoadableTextEngine
{
public:
    MeasuredEngine(std::shared_ptr<ModelContainer> container, int tokens, LoadableEngine &loader)
        : m_container(std::move(container))
        , m_tokens(tokens)
        , m_loader(loader)
    {
    }

    void setDownloadManager(ModelDownloadManager *manager) override
    {
        m_loader.setDownloadManager(manager);
    }
    QCoro::Task<> loadIfNeeded() override
    {
        return m_loader.loadIfNeeded();
    }
    [[nodiscard]] QObject *loadStateObject() override
    {
        return m_loader.loadStateObject();
    }

    std::vector<double> seconds;

    [[nodiscard]] bool isModelLoaded() const override
    {
        return true;
    }
    QCoro::Task<ChatAnswer> chat(QString, QString, QList<HistoryTurn>) override
    {
        const std::shared_ptr<ModelContainer> container = m_container;
        const int tokens = m_tokens;
        QFuture<double> answer = QtConcurrent::run([container, tokens] {
            return answerSeconds(*container, tokens);
        });
        seconds.push_back(co_await answer);
        co_return ChatAnswer{u"measured"_s, std::nullopt};
    }

private:
    std::shared_ptr<ModelContainer> m_container;
    int m_tokens;
    LoadableEngine &m_loader;
};

struct Completion {
    // Prompt, generation and sampling, in seconds.
    double seconds = 0;
    // Sampling alone, per sampled token.
    double samplingMsPerToken = 0;
    // Stopped after the patience ran out: the time is a lower bound.
    bool stopped = false;
};

// llama-completion with llama.cpp's defaults (threads, polling, priority) on the CPU backend, as
// our engine runs here; the same prompt and sampling, exactly `tokens` new tokens; on `slice`
// (all processors when empty) with as many threads. Its whole answer, or nullopt.
std::optional<Completion> runCompletion(const QString &model, int tokens, const std::vector<int> &slice = {})
{
    static const int patience = environmentNumber("QUORVINEX_BENCH_PATIENCE", 300);
    QStringList arguments{u"--device"_s,
                          u"none"_s,
                          u"-ngl"_s,
                          u"0"_s,
                          u"-m"_s,
                          model,
                          u"-p"_s,
                          prompt,
                          u"-n"_s,
                          QString::number(tokens),
                          u"-no-cnv"_s,
                          u"--ignore-eos"_s};
    arguments += textEngineSamplingFlags();
    QString program = llamaTool(QUORVINEX_LLAMA_COMPLETION);
    if (!slice.empty()) {
        arguments << u"-t"_s << QString::number(slice.size()) << u"-tb"_s << QString::number(slice.size());
        arguments.prepend(program);
        arguments.prepend(processorList(slice));
        arguments.prepend(u"-c"_s);
        program = u"taskset"_s;
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer wall;
    wall.start();
    process.start(program, arguments);
    if (!process.waitForFinished(patience * 1000)) {
        process.kill();
        process.waitForFinished();
        return Completion{double(wall.nsecsElapsed()) / 1e9, 0, true};
    }
    const QString output = QString::fromUtf8(process.readAll());
    const auto number = [&output](const QString &pattern) {
        const auto match = QRegularExpression(pattern).match(output);
        return match.hasMatch() ? match.captured(1).toDouble() : -1.0;
    };
    const double promptMs = number(u"prompt eval time =\\s+([0-9.]+) ms"_s);
    const double evalMs = number(u"\\s eval time =\\s+([0-9.]+) ms"_s);
    const double samplingMs = number(u"sampling time =\\s+([0-9.]+) ms"_s);
    if (promptMs < 0 || evalMs < 0 || samplingMs < 0) {
        std::fprintf(stderr, "llama-completion gave no timings:\n%s\n", qPrintable(output.right(2000)));
        return std::nullopt;
    }
    // Its sampling time covers the new tokens' draws (and the prompt's accepts, as ours does).
    return Completion{(promptMs + evalMs + samplingMs) / 1000, samplingMs / tokens, false};
}

// Milliseconds a token of our sampling takes with the text engine's settings, on the logits the
// model gives for the prompt: the sampler chain's draw and its accept, as a generation does them.
double samplingMsPerToken(ModelContainer &container, int draws)
{
    QFuture<double> future = container.perform([draws](ModelContext &context) {
        const LanguageModel &model = *context.model;
        UserInput input;
        input.prompt = prompt;
        const LMInput prepared = context.processor->prepare(input);
        llama_context_params params = llama_context_default_params();
        params.n_ctx = uint32_t(prepared.tokens.size() + 16);
        params.n_batch = params.n_ctx;
        params.n_threads = WorkerCount::threadCount();
        params.n_threads_batch = params.n_threads;
        params.no_perf = true;
        const LlamaContextPtr llama(llama_init_from_model(model.get(), params));
        std::vector<llama_token> tokens(prepared.tokens.cbegin(), prepared.tokens.cend());
        if (!llama || llama_decode(llama.get(), llama_batch_get_one(tokens.data(), int32_t(tokens.size()))) != 0)
            return -1.0;
        const GenerateParameters parameters = MacMLXEngine::textGenerateParameters();
        // As generate() samples: our sampler over the row of logits, each token counted.
        TokenSampler sampler(parameters, llama_vocab_n_tokens(model.vocab()), 42);
        const qsizetype window = std::min<qsizetype>(penaltyWindow(parameters), prepared.tokens.size());
        for (qsizetype i = prepared.tokens.size() - window; i < prepared.tokens.size(); ++i)
            sampler.accept(llama_token(prepared.tokens[i]));
        const float *logits = llama_get_logits_ith(llama.get(), -1);
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < draws; ++i)
            sampler.accept(sampler.sample(logits));
        return double(timer.nsecsElapsed()) / 1e6 / draws;
    });
    future.waitForFinished();
    return future.result();
}

// make-test-model's sized text model: 640 wide like the smallest chat models, the Gemma 4
// vocabulary, layers up to `sizeMb`.
std::optional<QString> makeModel(const QString &folder, int sizeMb)
{
    const QString path = folder + u"/busy.gguf"_s;
    QProcess maker;
    maker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    maker.start(QStringLiteral(QUORVINEX_MAKE_TEST_MODEL),
                {u"text"_s,
                 u"--vocab"_s,
                 TestModels::gemma4VocabularyPath(),
                 u"--out"_s,
                 path,
                 u"--type"_s,
                 u"f16"_s,
                 u"--embd"_s,
                 u"640"_s,
                 u"--size-mb"_s,
                 QString::number(sizeMb)});
    if (!maker.waitForFinished(600'000) || maker.exitCode() != 0) {
        std::fprintf(stderr, "make-test-model failed\n");
        return std::nullopt;
    }
    std::printf("model: %s", maker.readAllStandardOutput().constData());
    return path;
}

struct Figure {
    std::vector<double> values;
    // Some runs were stopped: the figures are lower bounds.
    bool stopped = false;

    void add(const std::optional<Completion> &completion)
    {
        if (!completion)
            return;
        values.push_back(completion->seconds);
        stopped = stopped || completion->stopped;
    }

    [[nodiscard]] double middle() const
    {
        return median(values);
    }
    [[nodiscard]] QString text() const
    {
        if (values.empty())
            return u"-"_s;
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        return (stopped ? u">"_s : QString())
            + u"%1 ms [%2-%3]"_s.arg(middle() * 1000, 0, 'f', 0).arg(*low * 1000, 0, 'f', 0).arg(*high * 1000, 0, 'f', 0);
    }
};

double ratio(const Figure &loaded, const Figure &quiet)
{
    return quiet.middle() > 0 ? loaded.middle() / quiet.middle() : 0;
}

// The whole process's CPU share (all threads) over `seconds` of its event loop.
double cpuShare(int seconds)
{
    QTest::qWait(1000); // settle
    const double before = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(seconds * 1000);
    return (processCpuSeconds() - before) / (double(wall.nsecsElapsed()) / 1e9);
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The same graphics path as the view tests: OpenGL through Mesa's software rasteriser; the
    // window's animations on, whatever the desktop prefers.
    if (qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"))
        qputenv("QSG_RHI_BACKEND", "opengl");
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QUORVINEX_REDUCE_MOTION", "0");
    QGuiApplication app(argc, argv);
    HeadlessRoad::prepareProcess(u"bench_busy"_s);
    const int runs = environmentNumber("QUORVINEX_BENCH_RUNS", 5);
    const int tokens = environmentNumber("QUORVINEX_BENCH_TOKENS", 48);
    const int sizeMb = environmentNumber("QUORVINEX_BENCH_SIZE_MB", 500);
    const int seconds = environmentNumber("QUORVINEX_BENCH_SECONDS", 10);
    // prepareProcess chose the tests' count; the engine's own choice unless the caller sets one.
    WorkerCount::setThreadCount(environmentNumber("QUORVINEX_BENCH_THREADS", 0, 0));
    LlamaBackend::ensureInitialized();
    std::printf("threads: ours %d (%s); llama-completion its default, %d; the process may use %d processors\n",
                WorkerCount::threadCount(),
                qEnvironmentVariableIsSet("QUORVINEX_BENCH_THREADS") ? "overridden" : "the engine's choice",
                int(common_cpu_get_num_math()),
                QThread::idealThreadCount());

    QTemporaryDir folder;
    const std::optional<QString> model = makeModel(folder.path(), sizeMb);
    if (!model)
        return 1;
    std::shared_ptr<ModelContainer> container;
    {
        QTemporaryDir loadFolder;
        QFile::copy(*model, loadFolder.filePath(TestModels::textModelName()));
        DirectTokenizerLoader loader(loadFolder.path());
        container = LLMModelFactory::shared().loadContainer(loadFolder.path(), loader);
    }
    std::printf(
        "%.0f MB on %s; answer: a prompt of about 120 tokens and %d new tokens, text engine settings; median of %d runs "
        "[lowest-highest]\n",
        double(QFileInfo(*model).size()) / 1e6,
        qPrintable(container->configuration().device),
        tokens,
        runs);
    (void)answerSeconds(*container, 4); // warm-up

    // Each run measures every case once, ours and llama-completion's in turn.
    const int processors = QThread::idealThreadCount();
    const std::vector<int> four = lastProcessors(4);
    const std::vector<int> two = lastProcessors(2);
    Figure quiet, twoBusy, allBusy, quietFour, quietTwo;
    Figure completionQuiet, completionTwoBusy, completionAllBusy, completionFour, completionTwo;
    std::vector<double> completionSampling;
    for (int run = 0; run < runs; ++run) {
        quiet.values.push_back(answerSeconds(*container, tokens));
        const std::optional<Completion> quietCompletion = runCompletion(*model, tokens);
        completionQuiet.add(quietCompletion);
        if (quietCompletion && quietCompletion->samplingMsPerToken > 0)
            completionSampling.push_back(quietCompletion->samplingMsPerToken);
        {
            BusyThreads busy(2);
            twoBusy.values.push_back(answerSeconds(*container, tokens));
        }
        {
            BusyThreads busy(2);
            completionTwoBusy.add(runCompletion(*model, tokens));
        }
        {
            BusyThreads busy(processors);
            allBusy.values.push_back(answerSeconds(*container, tokens));
        }
        {
            BusyThreads busy(processors);
            completionAllBusy.add(runCompletion(*model, tokens));
        }
        {
            const ProcessorSlice slice(four);
            quietFour.values.push_back(answerSeconds(*container, tokens));
        }
        completionFour.add(runCompletion(*model, tokens, four));
        {
            const ProcessorSlice slice(two);
            quietTwo.values.push_back(answerSeconds(*container, tokens));
        }
        completionTwo.add(runCompletion(*model, tokens, two));
        std::printf("run %d of %d done\n", run + 1, runs);
    }
    const double ourSampling = samplingMsPerToken(*container, 200);

    // The real window over a root state whose relay hands chats to the measured engine.
    TestService service;
    if (!service.start())
        return 1;
    MeasuredEngine measured(container, tokens, MacMLXEngine::shared());
    AppState state(AppState::Engines{measured, MacVisionEngine::shared()}, ComputeDevice::metricsDevice(), HeadlessRoad::fastTiming());
    HeadlessRoad road(service, &state);
    AppStateSingleton::setInstance(&state);
    QQmlApplicationEngine views;
    views.addImportPath(u"qrc:/qt/qml"_s);
    views.load(QUrl(u"qrc:/qt/qml/Quorvinex/Ui/MainWindow.qml"_s));
    auto *window = views.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(views.rootObjects().constFirst());
    if (!window) {
        std::fprintf(stderr, "the main window did not load\n");
        return 1;
    }
    window->show();
    if (!QTest::qWaitForWindowExposed(window)) {
        std::fprintf(stderr, "the main window was not shown\n");
        return 1;
    }
    WindowDriver driver(window);
    const double signInIdle = cpuShare(seconds);
    road.signInAndPair();
    road.downloadAndLoad();
    if (QTest::currentTestFailed()
        || !QTest::qWaitFor(
            [&] {
                return driver.byName(u"dashboard"_s) != nullptr;
            },
            60'000)) {
        std::fprintf(stderr, "the window did not reach its dashboard: %s\n", qPrintable(driver.visibleTexts().join(u" | "_s)));
        return 1;
    }
    const double dashboardIdle = cpuShare(seconds);

    // Each chat from the phone is one measured answer while the dashboard shows it running;
    // quiet answers with the window hidden alternate with them.
    Figure hidden, shown;
    double hiddenCpu = 0;
    double shownCpu = 0;
    for (int run = 0; run < runs; ++run) {
        window->hide();
        QTest::qWait(500);
        double before = processCpuSeconds();
        hidden.values.push_back(answerSeconds(*container, tokens));
        hiddenCpu += processCpuSeconds() - before;
        window->show();
        if (!QTest::qWaitForWindowExposed(window)) {
            std::fprintf(stderr, "the main window was not shown again\n");
            return 1;
        }
        QTest::qWait(500);
        before = processCpuSeconds();
        road.askChat(u"busy-%1"_s.arg(run));
        shownCpu += processCpuSeconds() - before;
        if (QTest::currentTestFailed() || measured.seconds.size() != std::size_t(run + 1)) {
            std::fprintf(stderr, "the chat was not answered\n");
            return 1;
        }
    }
    shown.values = measured.seconds;

    std::printf("%-48s %-26s %s\n", "", "ours", "llama-completion");
    std::printf("%-48s %-26s %s\n", "quiet", qPrintable(quiet.text()), qPrintable(completionQuiet.text()));
    const auto loadedLine =
        [](const char *name, const Figure &ours, const Figure &ourQuiet, const Figure &theirs, const Figure &theirQuiet) {
            std::printf("%-48s %-18s %5.2fx  %-18s %5.2fx\n",
                        name,
                        qPrintable(ours.text()),
                        ratio(ours, ourQuiet),
                        qPrintable(theirs.text()),
                        ratio(theirs, theirQuiet));
        };
    loadedLine("beside 2 busy threads", twoBusy, quiet, completionTwoBusy, completionQuiet);
    loadedLine(qPrintable(u"beside %1 busy threads (one per processor)"_s.arg(processors)),
               allBusy,
               quiet,
               completionAllBusy,
               completionQuiet);
    std::printf("%-48s %-26s %s (-t %d)\n",
                qPrintable(u"quiet on processors %1"_s.arg(processorList(four))),
                qPrintable(quietFour.text()),
                qPrintable(completionFour.text()),
                int(four.size()));
    std::printf("%-48s %-26s %s (-t %d)\n",
                qPrintable(u"quiet on processors %1"_s.arg(processorList(two))),
                qPrintable(quietTwo.text()),
                qPrintable(completionTwo.text()),
                int(two.size()));
    std::printf("%-48s %s\n", "    window phase: quiet, window hidden", qPrintable(hidden.text()));
    std::printf("%-48s %-18s %5.2fx (of the window phase's quiet)\n",
                "window on the dashboard, request running",
                qPrintable(shown.text()),
                ratio(shown, hidden));
    // Processor time over answer time: what the window adds while it shows a request running.
    const auto sum = [](const std::vector<double> &values) {
        return std::accumulate(values.begin(), values.end(), 0.0);
    };
    std::printf("process CPU while answering: window hidden %.2f cores, window shown %.2f cores\n",
                hiddenCpu / sum(hidden.values),
                shownCpu / sum(shown.values));
    std::printf("window shown: %.2fx quiet\n", ratio(shown, hidden));
    // The dearer of the two screens it idles on.
    std::printf("window idle: %.1f%% of one core (sign-in %.1f%%, dashboard %.1f%%)\n",
                std::max(signInIdle, dashboardIdle) * 100,
                signInIdle * 100,
                dashboardIdle * 100);
    std::printf("quiet: %.2fx llama-completion (4 cores: %.2fx, 2 cores: %.2fx)\n",
                ratio(quiet, completionQuiet),
                ratio(quietFour, completionFour),
                ratio(quietTwo, completionTwo));
    std::printf("two busy: %.2fx quiet (llama-completion %s%.2fx)\n",
                ratio(twoBusy, quiet),
                completionTwoBusy.stopped ? ">" : "",
                ratio(completionTwoBusy, completionQuiet));
    std::printf("all busy: %.2fx quiet (llama-completion %s%.2fx)\n",
                ratio(allBusy, quiet),
                completionAllBusy.stopped ? ">" : "",
                ratio(completionAllBusy, completionQuiet));
    std::printf("sampling: %.3f ms a token (llama-completion %.3f ms)\n", ourSampling, median(completionSampling));
    return 0;
}
