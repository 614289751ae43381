// Relay round-trip overhead: the local relay plays the phone, the client answers through an engine
// that replies at once, so the figures are the client's and the transport's own cost.
#include "TestEngines.h"
#include "TestRelay.h"
#include "TestService.h"
#include "engines/common/StubInferenceEngine.h"
#include "relay/NetworkRelayClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace
{

// Callers pass ids that do not repeat within a run: 0 to 999 in the sequential part, 100000 and up
// in the concurrent one.
QJsonObject chatQuery(int id)
{
    return {{QStringLiteral("type"), QStringLiteral("query")},
            {QStringLiteral("request_id"), QString::number(id)},
            {QStringLiteral("endpoint"), QStringLiteral("chat")},
            {QStringLiteral("payload"), QJsonObject{{QStringLiteral("user"), QStringLiteral("hello")}}}};
}

// Runs the event loop until `done` holds, checking after every frame the relay receives.
bool waitUntil(TestRelay &relay, const std::function<bool()> &done)
{
    // The condition may hold already; with no further frame to wake the loop, waiting would then
    // last the full timeout.
    if (done())
        return true;
    QEventLoop loop;
    QObject::connect(&relay, &TestRelay::frameReceived, &loop, [&] {
        if (done())
            loop.quit();
    });
    // Bounds the wait at 10 s in total, however many frames arrive meanwhile.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    // The loop ends on success or on the timeout, so the condition is asked once more to tell them
    // apart.
    return done();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    TestService service;
    if (!service.start())
        return 1;
    service.installAsService();
    TestRelay relay(service);
    StubInferenceEngine engine(0);
    ScriptedOCREngine ocr; // not asked: the queries are chats
    NetworkRelayClient client(engine, ocr);
    client.start(QStringLiteral("bench"));
    // Waiting here keeps connection setup out of the latencies; it processes events, which the
    // client needs to connect.
    if (!QTest::qWaitFor(
            [&] {
                return client.state() == RelayConnectionState::Connected;
            },
            10000))
        return 1;

    // Counts the responses since the relay started, so each measurement compares against a count
    // taken before it sends.
    const auto responses = [&] {
        return relay.framesOfType(QStringLiteral("response")).size();
    };
    constexpr int sequential = 1000;
    QList<double> latencies;
    latencies.reserve(sequential);
    for (int i = 0; i < sequential; ++i) {
        const qsizetype before = responses();
        QElapsedTimer timer;
        timer.start();
        relay.send(chatQuery(i));
        if (!waitUntil(relay, [&] {
                return responses() > before;
            }))
            return 1;
        latencies.append(double(timer.nsecsElapsed()) / 1e6);
    }
    // Sorting lets percentiles be read by index: of 1000 values, p50 is at index 500 and p99 at
    // index 990, with nine values after it.
    std::sort(latencies.begin(), latencies.end());
    std::printf("relay round trip, %d sequential chat queries: p50 %.3f ms, p99 %.3f ms\n",
                sequential,
                latencies[sequential / 2],
                latencies[sequential * 99 / 100]);

    constexpr int concurrent = 100;
    constexpr int rounds = 20;
    QElapsedTimer timer;
    timer.start();
    for (int round = 0; round < rounds; ++round) {
        const qsizetype before = responses();
        // Round 3 with i = 7 gives id 100307; the highest is 101999.
        for (int i = 0; i < concurrent; ++i)
            relay.send(chatQuery(100000 + round * concurrent + i));
        // The next round starts only when the whole batch is answered, so at most 100 queries are
        // outstanding.
        if (!waitUntil(relay, [&] {
                return responses() >= before + concurrent;
            }))
            return 1;
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    std::printf("relay throughput, %d rounds of %d concurrent queries: %.0f queries/s\n",
                rounds,
                concurrent,
                rounds * concurrent / seconds);
    std::printf("handled: %lld\n", static_cast<long long>(client.totalRequestsHandled()));
    return 0;
}
