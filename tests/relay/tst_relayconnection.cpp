#include "LogCapture.h"
#include "TestEngines.h"
#include "TestRelay.h"
#include "TestService.h"
#include "relay/NetworkRelayClient.h"
#include "service/DeviceIdentity.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTest>
#include <QWebSocket>

using namespace Qt::Literals::StringLiterals;
using State = RelayConnectionState;

class RelayConnectionTest : public QObject
{
    Q_OBJECT

private:
    TestService m_service;
    std::unique_ptr<TestRelay> m_relay;
    ScriptedChatEngine m_chat;
    ScriptedOCREngine m_ocr;
    std::unique_ptr<NetworkRelayClient> m_client;

    // Back-off delays at 1/100 of their real length: attempt 1 waits 16 ms.
    static constexpr double fastBackoff = 0.01;

    void start(const QString &token = QStringLiteral("token-1"))
    {
        m_client->start(token);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_service.start());
        m_service.installAsService(QStringLiteral("relay"));
    }

    void init()
    {
        m_relay = std::make_unique<TestRelay>(m_service, QStringLiteral("relay"));
        m_client = std::make_unique<NetworkRelayClient>(m_chat, m_ocr);
        m_client->setTiming({std::chrono::hours(1), fastBackoff});
    }

    void cleanup()
    {
        m_client.reset();
        m_relay.reset();
    }

    // The installation's segment goes out as one segment, encoded; one that would lead elsewhere
    // gives no address, and the relay is then not connected at all.
    void relayURL_data()
    {
        QTest::addColumn<QString>("segment");
        QTest::addColumn<QString>("path");
        QTest::addRow("plain") << u"relay"_s << u"/quorvinex-app/network/relay"_s;
        QTest::addRow("query, fragment, space, percent") << u"a?b#c d%"_s << u"/quorvinex-app/network/a%3Fb%23c%20d%25"_s;
        QTest::addRow("slashes") << u"../../x?y#z"_s << QString();
        QTest::addRow("dot dot") << u".."_s << QString();
    }

    void relayURL()
    {
        QFETCH(QString, segment);
        QFETCH(QString, path);
        m_service.installAsService(segment);
        const auto restore = qScopeGuard([this] {
            m_service.installAsService(QStringLiteral("relay"));
        });
        const QUrl url = NetworkRelayClient::relayURL();
        if (path.isNull()) {
            QVERIFY(url.isEmpty());
            LogCapture log("quorvinex.relay");
            start();
            QCOMPARE(m_client->state(), State::Disconnected);
            QCOMPARE(log.warnings(),
                     QStringList{u"The relay is not connected: the installation's relay path segment is not one segment of an address"_s});
            QTest::qWait(100);
            QVERIFY(m_relay->connections().isEmpty());
            return;
        }
        QCOMPARE(url.toString(QUrl::FullyEncoded), u"wss://127.0.0.1:%1"_s.arg(m_service.serverPort()) + path);
        // The relay sees the encoded segment as the last one of the path.
        TestRelay relay(m_service, path.section(u'/', -1));
        start();
        QTRY_COMPARE(m_client->state(), State::Connected);
    }

    void reconnectDelays_data()
    {
        QTest::addColumn<int>("attempt");
        QTest::addColumn<qint64>("milliseconds");
        const QList<std::pair<int, qint64>>
            table{{1, 1600}, {2, 2560}, {3, 4096}, {4, 6554}, {5, 10486}, {6, 16777}, {7, 26844}, {8, 30000}, {20, 30000}};
        for (const auto &[attempt, ms] : table)
            QTest::addRow("attempt %d", attempt) << attempt << ms;
    }

    void reconnectDelays()
    {
        QFETCH(int, attempt);
        QFETCH(qint64, milliseconds);
        QCOMPARE(NetworkRelayClient::reconnectDelay(attempt).count(), milliseconds);
    }

    void guardsLeaveEverythingAlone()
    {
        QSignalSpy states(m_client.get(), &NetworkRelayClient::stateChanged);
        m_client->setAccessToken(QStringLiteral("t")); // a token alone is no wish to connect
        QTest::qWait(100);
        QCOMPARE(states.size(), 0);
        QCOMPARE(m_client->state(), State::Disconnected);
        QVERIFY(m_relay->connections().isEmpty());
    }

    void helloThenFirstFrameConnects()
    {
        m_relay->setGreets(false);
        start(QStringLiteral("secret token"));
        QCOMPARE(m_client->state(), State::Connecting);
        QSignalSpy hello(m_relay.get(), &TestRelay::helloReceived);
        QVERIFY(hello.wait());
        const TestRelay::Connection &connection = m_relay->connections().constFirst();
        QCOMPARE(connection.bearerToken, QByteArray("secret token"));
        QCOMPARE(connection.rawFrames.constFirst(), u"{\"device_uuid\":\"%1\"}"_s.arg(DeviceIdentity::deviceUUID()));
        QTest::qWait(100);
        QCOMPARE(m_client->state(), State::Connecting); // the hello alone does not establish it

        // A connection lost before any frame counts as a failed attempt, which the first frame forgets.
        m_relay->drop();
        QTRY_COMPARE(hello.size(), 2);
        QCOMPARE(m_client->reconnectAttempt(), 1);
        QCOMPARE(m_client->state(), State::Connecting);

        m_relay->sendText(u"{\"type\":\"anything\"}"_s);
        QTRY_COMPARE(m_client->state(), State::Connected);
        QCOMPARE(m_client->reconnectAttempt(), 0);
    }

    void onlyTextObjectsWithTextTypeEstablish_data()
    {
        QTest::addColumn<QString>("frame");
        // What the refusal's warning says; the frame itself is never logged (it may carry prompts).
        QTest::addColumn<QString>("refusal");
        QTest::newRow("not json") << QStringLiteral("hello") << u"Refused a relay frame of 5 characters: not JSON ("_s;
        QTest::newRow("array") << u"[{\"type\":\"query\"}]"_s << u"Refused a relay frame of 18 characters: not a JSON object"_s;
        QTest::newRow("no type") << u"{\"kind\":\"query\"}"_s << u"Refused a relay frame of 16 characters: no text type"_s;
        QTest::newRow("numeric type") << u"{\"type\":7}"_s << u"Refused a relay frame of 10 characters: no text type"_s;
        QTest::newRow("null type") << u"{\"type\":null}"_s << u"Refused a relay frame of 13 characters: no text type"_s;
        QTest::newRow("binary") << QString() << u"Refused a binary relay frame of 16 bytes: the relay speaks text"_s;
    }

    void onlyTextObjectsWithTextTypeEstablish()
    {
        QFETCH(QString, frame);
        QFETCH(QString, refusal);
        m_relay->setGreets(false);
        start();
        QSignalSpy hello(m_relay.get(), &TestRelay::helloReceived);
        QVERIFY(hello.wait());
        const LogCapture log("quorvinex.relay");
        if (frame.isNull())
            m_relay->sendBinary(QByteArrayLiteral("{\"type\":\"query\"}"));
        else
            m_relay->sendText(frame);
        // A marker frame afterwards proves the first one was read (and ignored) before it.
        m_relay->sendText(u"{\"type\":\"marker\"}"_s);
        QSignalSpy states(m_client.get(), &NetworkRelayClient::stateChanged);
        QTRY_COMPARE(m_client->state(), State::Connected);
        QCOMPARE(states.size(), 1);
        const QStringList warnings = log.warnings();
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.constFirst().startsWith(refusal), qPrintable(warnings.constFirst()));
        // The marker frame is no refusal: it is ignored as a type this client has no use for.
        QVERIFY(log.messages().constLast().text.contains(u"\"marker\""_s));
    }

    void notApprovedIsShownAndRetried()
    {
        m_relay->setApproved(false);
        start();
        QTRY_COMPARE(m_client->state(), State::RejectedNotApproved);
        // The same connection's end of reading keeps the 4403 verdict; the back-off tries again
        // (quickly here: several tries may pass between two looks).
        QTRY_VERIFY(m_relay->connections().size() >= 2);
        QTRY_COMPARE(m_client->state(), State::RejectedNotApproved);
        QVERIFY(m_client->reconnectAttempt() >= 2);

        m_relay->setApproved(true);
        QTRY_COMPARE(m_client->state(), State::Connected);
        QCOMPARE(m_client->reconnectAttempt(), 0);
    }

    void otherCloseCodesDisconnect()
    {
        m_client->setTiming({std::chrono::hours(1), 100.0}); // no reconnect within the test
        start();
        QTRY_COMPARE(m_client->state(), State::Connected);
        m_relay->close(1000);
        QTRY_COMPARE(m_client->state(), State::Disconnected);
        QCOMPARE(m_client->reconnectAttempt(), 1);
    }

    void droppedConnectionReconnectsWithNewToken()
    {
        start(QStringLiteral("first"));
        QTRY_COMPARE(m_client->state(), State::Connected);
        m_client->setAccessToken(QStringLiteral("second")); // a refresh while connected
        QTest::qWait(50);
        QCOMPARE(m_relay->connections().size(), 1);

        m_relay->drop();
        QTRY_COMPARE(m_relay->connections().size(), 2);
        QTRY_COMPARE(m_client->state(), State::Connected);
        QCOMPARE(m_relay->connections().at(0).bearerToken, QByteArray("first"));
        QCOMPARE(m_relay->connections().at(1).bearerToken, QByteArray("second"));
        QCOMPARE(m_relay->openConnections(), 1);
    }

    void backoffGrowsWhileNothingEstablishes()
    {
        m_relay->setAcceptedTokens({QStringLiteral("valid")}); // every opening is refused
        QList<qint64> openings;
        QElapsedTimer clock;
        clock.start();
        QObject scope; // ends the connection with this test
        connect(&m_service, &TestService::requestReceived, &scope, [&](const TestService::Request &request) {
            if (request.path.endsWith(QStringLiteral("/network/relay")))
                openings.append(clock.elapsed());
        });
        m_client->setTiming({std::chrono::hours(1), 0.05});
        start(QStringLiteral("invalid"));
        QTRY_VERIFY_WITH_TIMEOUT(openings.size() >= 5, 10000);
        m_client->stop();
        // Each wait is at least the scaled back-off for its attempt.
        for (int attempt = 1; attempt < openings.size(); ++attempt) {
            const qint64 gap = openings[attempt] - openings[attempt - 1];
            QVERIFY2(gap >= qint64(double(NetworkRelayClient::reconnectDelay(attempt).count()) * 0.05) - 5,
                     qPrintable(QStringLiteral("attempt %1 waited %2 ms").arg(attempt).arg(gap)));
        }
    }

    void disconnectCancelsPendingReconnect()
    {
        m_client->setTiming({std::chrono::hours(1), 0.1}); // attempt 1 waits 160 ms
        start();
        QTRY_COMPARE(m_client->state(), State::Connected);
        m_relay->drop();
        QTRY_COMPARE(m_client->state(), State::Disconnected);
        m_client->stop();
        QTest::qWait(400);
        QCOMPARE(m_relay->connections().size(), 1);
        QCOMPARE(m_client->state(), State::Disconnected);
        QCOMPARE(m_client->currentAccessToken(), std::nullopt);
    }

    void disconnectClosesWithGoingAway()
    {
        start();
        QTRY_COMPARE(m_client->state(), State::Connected);
        QPointer<QWebSocket> server = m_relay->current()->socket;
        QSignalSpy closed(server.data(), &QWebSocket::disconnected);
        m_client->stop();
        QVERIFY(closed.wait());
        QCOMPARE(int(server->closeCode()), 1001);
    }

    void reconnectReplacesTheOldConnection()
    {
        start(QStringLiteral("a"));
        QTRY_COMPARE(m_client->state(), State::Connected);
        start(QStringLiteral("b"));
        QTRY_COMPARE(m_relay->connections().size(), 2);
        QTRY_COMPARE(m_client->state(), State::Connected);
        QTRY_COMPARE(m_relay->openConnections(), 1);
        // The old connection's close must not knock the new one down.
        QTest::qWait(100);
        QCOMPARE(m_client->state(), State::Connected);
        QCOMPARE(m_relay->connections().size(), 2);
    }

    // An opening that is never answered, or refused on a connection the relay keeps open, is a
    // failed attempt: the client does not wait for the relay to hang up. The first failure is a
    // warning that says why, the retries are debug lines.
    void openingThatNeverSucceedsIsRetried_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("openingTimeoutMs");
        QTest::addColumn<QString>("reason");
        QTest::newRow("never answered") << QByteArray() << 200 << u"no answer to the opening within 200 ms"_s;
        QTest::newRow("403, connection kept open")
            << QByteArray("HTTP/1.1 403 Forbidden\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n") << 3'600'000 << u"403"_s;
    }

    void openingThatNeverSucceedsIsRetried()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, openingTimeoutMs);
        QFETCH(QString, reason);
        const LogCapture log("quorvinex.relay");

        QList<QPointer<QSslSocket>> held;
        m_service.setUpgradeHandler([&held, answer](QSslSocket *socket, const TestService::Request &) {
            held.append(socket);
            if (!answer.isEmpty())
                socket->write(answer);
        });
        m_client->setTiming({std::chrono::hours(1), fastBackoff, std::chrono::milliseconds(openingTimeoutMs)});
        QList<State> states;
        QObject scope; // ends the connection with this test
        connect(m_client.get(), &NetworkRelayClient::stateChanged, &scope, [&] {
            states.append(m_client->state());
        });
        start();
        QTRY_VERIFY(held.size() >= 2);
        QTRY_VERIFY(!log.texts().filter(u"The relay connection failed again (attempt 1): "_s).isEmpty());
        m_client->stop();
        QCOMPARE(states.mid(0, 3), (QList{State::Connecting, State::Disconnected, State::Connecting}));
        QVERIFY(m_client->reconnectAttempt() >= 1);
        const QStringList warnings = log.warnings();
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.constFirst().startsWith(u"The relay connection failed: "_s) && warnings.constFirst().contains(reason),
                 qPrintable(warnings.constFirst()));
        m_service.setUpgradeHandler({});
        for (const QPointer<QSslSocket> &socket : std::as_const(held)) {
            if (socket)
                socket->abort();
        }
    }

    // A root state holds the client as a member, so its observers may be half gone while the client
    // is deleted: closing the connection on the way out reports nothing.
    void destroyingReportsNothing_data()
    {
        QTest::addColumn<bool>("greets");
        QTest::newRow("connecting") << false;
        QTest::newRow("connected") << true;
    }

    void destroyingReportsNothing()
    {
        QFETCH(bool, greets);
        m_relay->setGreets(greets);
        QSignalSpy hello(m_relay.get(), &TestRelay::helloReceived);
        start();
        QVERIFY(hello.wait());
        QTRY_COMPARE(m_client->state(), greets ? State::Connected : State::Connecting);
        QSignalSpy states(m_client.get(), &NetworkRelayClient::stateChanged);
        m_client.reset();
        QCOMPARE(states.size(), 0);
    }

    void heartbeatIsAPongFrame()
    {
        m_client->setTiming({std::chrono::milliseconds(30), fastBackoff});
        start();
        QTRY_VERIFY(m_relay->framesOfType(QStringLiteral("pong")).size() >= 3);
        for (const QString &raw : m_relay->current()->rawFrames.mid(1))
            QCOMPARE(raw, u"{\"type\":\"pong\"}"_s);
    }
};

QTEST_GUILESS_MAIN(RelayConnectionTest)
#include "tst_relayconnection.moc"
