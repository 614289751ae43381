// The dashboard's cost in a window on the virtual display: the process's CPU share while it idles
// (metrics publishing every 2 s) and while a request runs (ring sweeping, a count every second),
// each beside an empty window measured in the same run; then the longest gap between frames while
// the real text engine answers a chat through the real relay on the tiny test model. Prints
// figures; asserts nothing.
//
// Environment: QUORVINEX_BENCH_SECONDS (default 10) per CPU measurement, QUORVINEX_BENCH_CHATS
// (default 3) answered while frames are timed.
#include "BenchFigures.h"
#include "TestEngines.h"
#include "TestModels.h"
#include "TestRelay.h"
#include "TestService.h"
#include "ViewTest.h"
#include "engines/common/StubInferenceEngine.h"
#include "engines/runtime/WorkerCount.h"
#include "engines/text/MacMLXEngine.h"
#include "engines/vision/MacVisionEngine.h"
#include "metrics/SystemMetrics.h"
#include "models/ModelDownloadManager.h"
#include "relay/NetworkRelayClient.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMutex>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace
{

constexpr QByteArrayView emptyView = R"(
    import QtQuick
    Item {})";

// Any frame at all: a small square turning in a window of the same size, for the cost of a frame
// under the virtual display, which does not wait for a screen refresh between frames.
constexpr QByteArrayView turningView = R"(
    import QtQuick
    Item {
        Rectangle {
            x: 20; y: 20; width: 20; height: 20; color: "white"
            NumberAnimation on rotation { from: 0; to: 360; duration: 1300; loops: Animation.Infinite }
        }
    })";

constexpr QByteArrayView dashboardView = R"(
    import QtQuick
    import Quorvinex.Ui
    Item {
        required property var relay
        required property var metrics
        required property var engine
        required property var visionEngine
        DashboardStrip {
            anchors.fill: parent
            relay: parent.relay
            metrics: parent.metrics
            engine: parent.engine
            visionEngine: parent.visionEngine
        }
    })";

constexpr QSize windowSize{1000, 556};

// Times each frame the window puts on screen (frameSwapped comes from the render thread).
class FrameClock
{
public:
    explicit FrameClock(QQuickWindow &window)
    {
        m_clock.start();
        m_connection = QObject::connect(
            &window,
            &QQuickWindow::frameSwapped,
            &window,
            [this] {
                const QMutexLocker lock(&m_mutex);
                m_frames.push_back(m_clock.nsecsElapsed());
            },
            Qt::DirectConnection);
    }

    ~FrameClock()
    {
        QObject::disconnect(m_connection);
    }
    FrameClock(const FrameClock &) = delete;
    FrameClock &operator=(const FrameClock &) = delete;

    void clear()
    {
        const QMutexLocker lock(&m_mutex);
        m_frames.clear();
    }

    [[nodiscard]] qint64 now() const
    {
        return m_clock.nsecsElapsed();
    }

    [[nodiscard]] std::vector<qint64> frames()
    {
        const QMutexLocker lock(&m_mutex);
        return m_frames;
    }

private:
    QMetaObject::Connection m_connection;
    QElapsedTimer m_clock;
    QMutex m_mutex;
    std::vector<qint64> m_frames;
};

struct Share {
    double cpu = 0;
    double framesPerSecond = 0;

    [[nodiscard]] double cpuMsPerFrame() const
    {
        return framesPerSecond > 0 ? 1000 * cpu / framesPerSecond : 0;
    }
};

// CPU time of the whole process over wall time, while the event loop runs for `seconds`.
Share measure(QQuickWindow &window, int seconds)
{
    FrameClock clock(window);
    QTest::qWait(500); // settle
    clock.clear();
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(seconds * 1000);
    const double elapsed = double(wall.nsecsElapsed()) / 1e9;
    return {(processCpuSeconds() - cpuBefore) / elapsed, double(clock.frames().size()) / elapsed};
}

QJsonObject chatQuery(const QString &id, const QString &user)
{
    return {{u"type"_s, u"query"_s}, {u"request_id"_s, id}, {u"endpoint"_s, u"chat"_s}, {u"payload"_s, QJsonObject{{u"user"_s, user}}}};
}

// The relay's text engine, switched between a slow stand-in and the real engine.
class SwitchedEngine final : public InferenceEngine
{
public:
    InferenceEngine *current = nullptr;

    [[nodiscard]] bool isModelLoaded() const override
    {
        return current->isModelLoaded();
    }
    QCoro::Task<ChatAnswer> chat(QString system, QString user, QList<HistoryTurn> history) override
    {
        return current->chat(std::move(system), std::move(user), std::move(history));
    }
};

void printShare(const char *what, const Share &measured)
{
    std::printf("  %-38s CPU %6.1f%% of one core, %6.1f frames/s, %5.2f ms CPU per frame\n",
                what,
                measured.cpu * 100,
                measured.framesPerSecond,
                measured.cpuMsPerFrame());
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QTemporaryDir dataHome;
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
    // The same graphics path as the view tests: OpenGL through Mesa's software rasteriser.
    if (qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"))
        qputenv("QSG_RHI_BACKEND", "opengl");
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    const int seconds = environmentNumber("QUORVINEX_BENCH_SECONDS", 10);
    const int chats = environmentNumber("QUORVINEX_BENCH_CHATS", 3);
    WorkerCount::setThreadCount(2);

    TestService service;
    if (!service.start())
        return 1;
    service.installAsService();
    TestRelay phone(service);

    // The text model on disk as a finished download leaves it, for the real engine to load.
    ModelDownloadManager downloads(ModelKind::Base);
    if (!TestModels::installEncryptedTextModel(downloads.modelsDirectory())) {
        std::fprintf(stderr, "cannot install the test model\n");
        return 1;
    }
    ModelDownloadManager completed(ModelKind::Base);
    MacMLXEngine &text = MacMLXEngine::shared();
    text.setDownloadManager(&completed);
    MacVisionEngine &vision = MacVisionEngine::shared();

    // Answers just after the running measurement ends.
    StubInferenceEngine slow((seconds + 3) * 1000);
    SwitchedEngine engine;
    engine.current = &slow;
    ScriptedOCREngine ocr;
    NetworkRelayClient relay(engine, ocr);
    relay.start(u"bench"_s);
    if (!QTest::qWaitFor(
            [&] {
                return relay.state() == RelayConnectionState::Connected;
            },
            10'000)) {
        std::fprintf(stderr, "the relay did not connect\n");
        return 1;
    }
    SystemMetrics metrics(std::nullopt);
    metrics.startSampling();

    const QVariantMap properties{{u"relay"_s, QVariant::fromValue<QObject *>(&relay)},
                                 {u"metrics"_s, QVariant::fromValue<QObject *>(&metrics)},
                                 {u"engine"_s, QVariant::fromValue<QObject *>(&text)},
                                 {u"visionEngine"_s, QVariant::fromValue<QObject *>(&vision)}};
    std::printf(
        "window %dx%d, %d s per CPU figure (whole process: GUI and render threads, metrics sampling); the virtual display "
        "does not wait for a refresh, so anything that moves renders as fast as it can\n",
        windowSize.width(),
        windowSize.height(),
        seconds);

    // Idle: nothing runs, the metrics publish every 2 s.
    std::printf("idle\n");
    {
        auto empty = ViewTest::show(emptyView, windowSize);
        printShare("empty window (reference)", measure(*empty, seconds));
    }
    {
        auto dashboard = ViewTest::show(dashboardView, windowSize, properties);
        if (!dashboard)
            return 1;
        printShare("dashboard, metrics every 2 s", measure(*dashboard, seconds));
    }

    // A request running on the slow stand-in: the ring sweeps, the count ticks each second.
    std::printf("request running\n");
    {
        auto empty = ViewTest::show(emptyView, windowSize);
        printShare("empty window (reference)", measure(*empty, seconds));
    }
    {
        auto turning = ViewTest::show(turningView, windowSize);
        printShare("turning square (reference)", measure(*turning, seconds));
    }
    {
        auto dashboard = ViewTest::show(dashboardView, windowSize, properties);
        if (!dashboard)
            return 1;
        phone.send(chatQuery(u"slow"_s, u"hello"_s));
        if (!QTest::qWaitFor(
                [&] {
                    return relay.activeModel() == ActiveModel::Base;
                },
                10'000))
            return 1;
        printShare("dashboard, sweep + count each second", measure(*dashboard, seconds));
        if (relay.activeModel() != ActiveModel::Base)
            std::printf("  (the request ended before the measurement did)\n");
    }
    if (!QTest::qWaitFor(
            [&] {
                return relay.activeModel() == ActiveModel::None;
            },
            120'000))
        return 1;

    // The real text engine generating through the relay while the dashboard runs.
    engine.current = &text;
    QCoro::Task<> load = text.loadIfNeeded();
    if (!QTest::qWaitFor(
            [&] {
                return text.loadState().is(ModelLoadState::Case::Ready);
            },
            120'000)) {
        std::fprintf(stderr, "the text model did not load: %s\n", qPrintable(text.loadState().message()));
        return 1;
    }
    auto dashboard = ViewTest::show(dashboardView, windowSize, properties);
    if (!dashboard)
        return 1;
    FrameClock clock(*dashboard);
    QTest::qWait(500);
    qint64 longestGapNs = 0;
    // Where the longest gap ended, in ms after its chat was sent.
    double longestGapAtMs = 0;
    double totalSeconds = 0;
    std::size_t totalFrames = 0;
    for (int i = 0; i < chats; ++i) {
        const qsizetype answered = phone.framesOfType(u"response"_s).size();
        clock.clear();
        QElapsedTimer wall;
        wall.start();
        const qint64 sentAt = clock.now();
        phone.send(chatQuery(u"chat-%1"_s.arg(i), u"Tell me a story about a lighthouse."_s));
        if (!QTest::qWaitFor(
                [&] {
                    return phone.framesOfType(u"response"_s).size() > answered;
                },
                300'000)) {
            std::fprintf(stderr, "no answer\n");
            return 1;
        }
        totalSeconds += double(wall.nsecsElapsed()) / 1e9;
        const std::vector<qint64> frames = clock.frames();
        totalFrames += frames.size();
        for (std::size_t f = 1; f < frames.size(); ++f) {
            if (frames[f] - frames[f - 1] > longestGapNs) {
                longestGapNs = frames[f] - frames[f - 1];
                longestGapAtMs = double(frames[f] - sentAt) / 1e6;
            }
        }
    }
    std::printf(
        "real text engine, %d chats through the relay: %.1f s generating, %.1f frames/s, longest gap between frames %.1f ms "
        "(target under 50 ms), ending %.0f ms after its chat was sent\n",
        chats,
        totalSeconds,
        double(totalFrames) / totalSeconds,
        double(longestGapNs) / 1e6,
        longestGapAtMs);
    std::printf("handled: %lld\n", static_cast<long long>(relay.totalRequestsHandled()));
    return 0;
}
