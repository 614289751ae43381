#pragma once

#include "session/AppState.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QTest>
#include <QWebSocket>

#include <memory>

// How long a test waits for a model's load or answer. Long, for instrumented builds on a busy
// machine; the wait ends as soon as the model is done.
inline constexpr int modelWaitMs = 600'000;

// Runs one step of the road and leaves the test function when the step failed.
#define ROAD_STEP(step)                                                                                                                    \
    do {                                                                                                                                   \
        step;                                                                                                                              \
        if (QTest::currentTestFailed())                                                                                                    \
            return;                                                                                                                        \
    } while (false)

class TestPairing;
class TestRelay;
class TestService;

// The whole road of the end-to-end tests, headless: the service's side (sign-in, pairing, both
// models), the root state on the real engines, and the phone. Each step checks its outcome with
// QTest; a test goes on only while QTest::currentTestFailed() is false.
class HeadlessRoad : public QObject
{
    Q_OBJECT

public:
    // A data folder of its own and nothing left of an earlier sign-in; once per test program.
    static void prepareProcess(const QString &applicationName);
    static void cleanUpProcess();

    // Polls and reconnects quickly, so the road does not wait real seconds.
    [[nodiscard]] static AppState::Timing fastTiming();

    // Routes everything on `service` and points this process at it, through its public origin.
    // The road makes its own root state on the real engines unless it is given one (a window's).
    explicit HeadlessRoad(TestService &service, AppState *state = nullptr);
    ~HeadlessRoad() override;

    [[nodiscard]] AppState &state()
    {
        return *m_state;
    }

    // Signs in and raises the pairing request; the phone approves; ends with the relay connected.
    void signInAndPair();
    // The phone approves the waiting request; ends with the relay connected.
    void approveFromPhone();
    // Downloads both models and waits until both engines have loaded them.
    void downloadAndLoad();
    // Opens a new connection of the phone to the relay, in place of the last one.
    void connectPhone();
    // The phone asks and the answer comes back as a response to `requestID`.
    void askChat(const QString &requestID);
    void askOCR(const QString &requestID);

private:
    void ask(const QJsonObject &query, const QString &answerKey);

    std::unique_ptr<TestRelay> m_relay;
    std::unique_ptr<TestPairing> m_pairing;
    std::unique_ptr<AppState> m_ownState;
    AppState *m_state = nullptr;
    // Made once the settings are in place: a socket takes the TLS configuration of its making.
    std::unique_ptr<QWebSocket> m_phone;
    QList<QJsonObject> m_answers;
};
