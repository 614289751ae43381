// Answers on a desktop that is doing other things: the text engine's answer time (prompt and a
// fixed number of new tokens, its own settings and thread count) on a model of realistic shape that
// make-test-model writes at run time, (a) quiet, (b) beside two busy threads that the benchmark
// starts, (c) while the application's real window shows its dashboard with a request running
// (ring sweeping, card at work) on the session's virtual display, the chats coming from the phone
// through the real relay; and (d) llama-completion with llama.cpp's default settings, quiet and
// beside the same two threads. Then what the window costs while it idles on the sign-in screen and
// on the dashboard. Quiet and loaded runs alternate, so both see the same machine. Prints figures;
// asserts nothing.
//
// Environment: QUORVINEX_BENCH_RUNS (default 5) answers per figure, QUORVINEX_BENCH_TOKENS (default
// 48), QUORVINEX_BENCH_SIZE_MB (default 500), QUORVINEX_BENCH_SECONDS (default 10) per idle figure,
// QUORVINEX_BENCH_THREADS (default: the engine's own choice).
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

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

Q_IMPORT_QML_PLUGIN(Quorvinex_UiPlugin)

using namespace Qt::Literals::StringLiterals;

namespace
{

const QString prompt = MacMLXEngine::buildTurnPrompt(u"You are a helpful assistant."_s, {}, benchParagraph(0, 8));

// Threads that only spin, as another busy program would: each wants a core all the time.
class BusyThreads
{
public:
    explicit BusyThreads(int count)
    {
        for (int i = 0; i < count; ++i) {
            m_threads.emplace_back([this] {
                unsigned long long spins = 0;
                while (!m_stop.load(std::memory_order_relaxed))
                    ++spins;
                m_sink += spins;
            });
        }
    }
    ~BusyThreads()
    {
        m_stop = true;
        for (std::thread &thread : m_threads)
            thread.join();
    }
    BusyThreads(const BusyThreads &) = delete;
    BusyThreads &operator=(const BusyThreads &) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned long long> m_sink{0};
    std::vector<std::thread> m_threads;
};

constexpr int busyThreadCount = 2;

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

// llama-completion with llama.cpp's defaults (threads, polling, priority) on the CPU backend, as
// our engine runs here; the same prompt and sampling, exactly `tokens` new tokens. Seconds of
// prompt evaluation and generation, or nullopt.
std::optional<double> completionSeconds(const QString &model, int tokens)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(QUORVINEX_LLAMA_COMPLETION),
                  QStringList{u"--device"_s,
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
                              u"--ignore-eos"_s}
                      + textEngineSamplingFlags());
    if (!process.waitForFinished(600'000)) {
        process.kill();
        process.waitForFinished();
        return std::nullopt;
    }
    const QString output = QString::fromUtf8(process.readAll());
    const auto milliseconds = [&output](const QString &pattern) {
        const auto match = QRegularExpression(pattern).match(output);
        return match.hasMatch() ? match.captured(1).toDouble() : -1.0;
    };
    const double promptMs = milliseconds(u"prompt eval time =\\s+([0-9.]+) ms"_s);
    const double evalMs = milliseconds(u"\\s eval time =\\s+([0-9.]+) ms"_s);
    if (promptMs < 0 || evalMs < 0) {
        std::fprintf(stderr, "llama-completion gave no timings:\n%s\n", qPrintable(output.right(2000)));
        return std::nullopt;
    }
    return (promptMs + evalMs) / 1000;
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

    [[nodiscard]] double middle() const
    {
        return median(values);
    }
    [[nodiscard]] QString text() const
    {
        if (values.empty())
            return u"-"_s;
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        return u"%1 ms [%2-%3]"_s.arg(middle() * 1000, 0, 'f', 0).arg(*low * 1000, 0, 'f', 0).arg(*high * 1000, 0, 'f', 0);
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
    LlamaBackend::setThreadCount(environmentNumber("QUORVINEX_BENCH_THREADS", 0, 0));
    LlamaBackend::ensureInitialized();
    std::printf("threads: ours %d (%s); llama-completion its default, %d; the process may use %d processors\n",
                LlamaBackend::threadCount(),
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

    // (a), (b) and (d), alternating.
    Figure quiet, loaded, completionQuiet, completionLoaded;
    for (int run = 0; run < runs; ++run) {
        quiet.values.push_back(answerSeconds(*container, tokens));
        {
            BusyThreads busy(busyThreadCount);
            loaded.values.push_back(answerSeconds(*container, tokens));
        }
        if (const std::optional<double> time = completionSeconds(*model, tokens))
            completionQuiet.values.push_back(*time);
        {
            BusyThreads busy(busyThreadCount);
            if (const std::optional<double> time = completionSeconds(*model, tokens))
                completionLoaded.values.push_back(*time);
        }
    }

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

    // (c): each chat from the phone is one measured answer while the dashboard shows it running;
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
    std::printf("%-48s %-26s %s\n", "(a) quiet", qPrintable(quiet.text()), qPrintable(completionQuiet.text()));
    std::printf("%-48s %-18s %5.2fx  %-18s %5.2fx\n",
                "(b) beside 2 busy threads",
                qPrintable(loaded.text()),
                ratio(loaded, quiet),
                qPrintable(completionLoaded.text()),
                ratio(completionLoaded, completionQuiet));
    std::printf("%-48s %s\n", "    window phase: quiet, window hidden", qPrintable(hidden.text()));
    std::printf("%-48s %-18s %5.2fx (of the window phase's quiet)\n",
                "(c) window on the dashboard, request running",
                qPrintable(shown.text()),
                ratio(shown, hidden));
    // Processor time over answer time: what the window adds while it shows a request running.
    const auto sum = [](const std::vector<double> &values) {
        return std::accumulate(values.begin(), values.end(), 0.0);
    };
    std::printf("process CPU while answering: window hidden %.2f cores, window shown %.2f cores\n",
                hiddenCpu / sum(hidden.values),
                shownCpu / sum(shown.values));
    std::printf("under load: %.2fx quiet (llama-completion %.2fx)\n", ratio(loaded, quiet), ratio(completionLoaded, completionQuiet));
    std::printf("window shown: %.2fx quiet\n", ratio(shown, hidden));
    // The dearer of the two screens it idles on.
    std::printf("window idle: %.1f%% of one core (sign-in %.1f%%, dashboard %.1f%%)\n",
                std::max(signInIdle, dashboardIdle) * 100,
                signInIdle * 100,
                dashboardIdle * 100);
    return 0;
}
