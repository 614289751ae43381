/*
 * Checks what the relay client does with queries that arrive over an open connection: which frames
 * get no reply, what reaches the chat and OCR engines, and which replies, counters and errors come
 * out. A test sends a frame from the test relay, the client parses it and asks a scripted engine,
 * and the reply lands in the frame list of the relay's current connection. Tests that look at
 * single replies go through exchange(), which sends a second query behind the frame to learn when
 * to stop waiting. The connection must be up before that, because the current connection is used
 * without a check.
 */
#include "LogCapture.h"
#include "TestEngines.h"
#include "TestRelay.h"
#include "TestService.h"
#include "relay/NetworkRelayClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace
{

// Builds a query with all four fields in their right types. Queries with a missing or mistyped
// field are written out as text in the tests instead.
QJsonObject query(const QString &id, const QString &endpoint, const QJsonObject &payload)
{
    return {{QStringLiteral("type"), QStringLiteral("query")},
            {QStringLiteral("request_id"), id},
            {QStringLiteral("endpoint"), endpoint},
            {QStringLiteral("payload"), payload}};
}

// Text that is not a JSON object gives an empty object and no error, so a typing mistake in a
// literal shows up only as a failed comparison.
QJsonObject parse(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

} // namespace

// Test functions and their data rows each get a new relay, new engines and a new client from
// init(), so call lists and counters start empty. The service alone is shared by the whole run.
class RelayQueriesTest : public QObject
{
    Q_OBJECT

private:
    TestService m_service;
    std::unique_ptr<TestRelay> m_relay;
    std::unique_ptr<ScriptedChatEngine> m_chat;
    std::unique_ptr<ScriptedOCREngine> m_ocr;
    // Works on references to both engines and so has to go before them. As the last member it is
    // also destroyed first.
    std::unique_ptr<NetworkRelayClient> m_client;

    // Sends a frame and waits for the relay's reply to it, or for a sentinel query's reply when
    // the frame should get none.
    std::optional<QJsonObject> exchange(const QString &frame)
    {
        // Replies to earlier calls on the same connection stay in the list; counting them first
        // keeps them out of this exchange.
        const qsizetype before = m_relay->current()->frames.size();
        m_relay->sendText(frame);
        // No engine serves the endpoint "nothing", so the sentinel gets an error reply without
        // adding to the engines' calls or to the handled total. Tests can therefore still expect
        // exactly one call after an exchange.
        m_relay->send(query(QStringLiteral("sentinel"), QStringLiteral("nothing"), {}));
        // Waiting this way keeps the event loop running, which the sockets need to deliver
        // anything. A frame without a reply costs only the sentinel's round trip, not a full
        // timeout.
        const bool sentinelAnswered = QTest::qWaitFor([this, before] {
            const QList<QJsonObject> frames = m_relay->current()->frames.mid(before);
            return std::any_of(frames.begin(), frames.end(), [](const QJsonObject &frame) {
                return frame.value(QStringLiteral("request_id")) == QStringLiteral("sentinel");
            });
        });
        // Only a warning, because the QVERIFY macros return without a value and cannot be used in
        // a function that returns one.
        if (!sentinelAnswered)
            qWarning("the sentinel query got no reply");
        const QList<QJsonObject> frames = m_relay->current()->frames.mid(before);
        std::optional<QJsonObject> reply;
        // Whatever is not the sentinel's reply counts as the reply, and the last one wins. A reply
        // that came after the sentinel's would be missed, so this suits only queries answered in
        // order.
        for (const QJsonObject &received : frames) {
            if (received.value(QStringLiteral("request_id")) != QStringLiteral("sentinel"))
                reply = received;
        }
        return reply;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Comes before anything else so that standard locations already point at the test
        // directories when the service starts.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_service.start());
        m_service.installAsService();
    }

    void init()
    {
        m_relay = std::make_unique<TestRelay>(m_service);
        m_chat = std::make_unique<ScriptedChatEngine>();
        m_ocr = std::make_unique<ScriptedOCREngine>();
        m_client = std::make_unique<NetworkRelayClient>(*m_chat, *m_ocr);
        // The heartbeat interval of one hour keeps pong frames out of the tests; they carry no
        // request_id, so exchange() would take one for a reply. The second value shortens the
        // reconnect delays to a hundredth.
        m_client->setTiming({std::chrono::hours(1), 0.01});
        m_client->start(QStringLiteral("t"));
        // If the connection does not come up, init() fails here and Qt Test skips the test
        // function, which would otherwise use a connection that is not there.
        QTRY_COMPARE(m_client->state(), RelayConnectionState::Connected);
    }

    // The client goes first, while the relay and the engines it uses still exist. The engines stay
    // until the next init() replaces them, when no client refers to them any more.
    void cleanup()
    {
        m_client.reset();
        m_relay.reset();
    }

    void framesWithoutReply_data()
    {
        QTest::addColumn<QString>("frame");
        // How the warning that tells why begins; none for a frame type this client does not handle.
        QTest::addColumn<QString>("refusal");
        const QString badQuery = u"a query needs a text request_id, a text endpoint and an object payload"_s;
        QTest::newRow("request_id a number") << u"{\"type\":\"query\",\"request_id\":5,\"endpoint\":\"chat\",\"payload\":{}}"_s << badQuery;
        QTest::newRow("endpoint missing") << u"{\"type\":\"query\",\"request_id\":\"r\",\"payload\":{}}"_s << badQuery;
        QTest::newRow("payload an array") << u"{\"type\":\"query\",\"request_id\":\"r\",\"endpoint\":\"chat\",\"payload\":[]}"_s
                                          << badQuery;
        // Types are compared with case, so "Query" is an unknown type and not a broken query: it
        // is ignored without a warning.
        QTest::newRow("type in capitals") << u"{\"type\":\"Query\",\"request_id\":\"r\",\"endpoint\":\"chat\",\"payload\":{}}"_s
                                          << QString();
        // Fails in the JSON parser, before any field is looked at. The expected text stops at the
        // bracket because the parser's own reason follows it.
        QTest::newRow("truncated") << u"{\"type\":\"query\",\"request_id\":\"r\""_s << u"not JSON ("_s;
    }

    void framesWithoutReply()
    {
        QFETCH(QString, frame);
        QFETCH(QString, refusal);
        const LogCapture log("quorvinex.relay");
        QCOMPARE(exchange(frame), std::nullopt);
        QVERIFY(m_chat->calls.isEmpty());
        const QStringList warnings = log.warnings();
        // The sentinel is part of this exchange too, so the count also shows that an unsupported
        // endpoint causes no warning.
        QCOMPARE(warnings.size(), refusal.isEmpty() ? 0 : 1);
        // The length is that of the whole frame: the truncated row, for example, must be reported
        // as 32 characters.
        if (!refusal.isEmpty())
            QVERIFY2(warnings.constFirst().startsWith(u"Refused a relay frame of %1 characters: "_s.arg(frame.size()) + refusal),
                     qPrintable(warnings.constFirst()));
    }

    void unsupportedEndpoint()
    {
        const QDateTime before = QDateTime::currentDateTime();
        const auto reply =
            exchange(QString::fromUtf8(QJsonDocument(query(QStringLiteral("r1"), QStringLiteral("translate"), {})).toJson()));
        const QJsonObject expected{{u"type"_s, u"error"_s},
                                   {u"request_id"_s, u"r1"_s},
                                   {u"message"_s, u"This device doesn't support translate requests yet."_s}};
        QCOMPARE(*reply, expected);
        QVERIFY(m_client->lastIncomingAt() >= before);
        // An endpoint the client does not serve is answered with an error, but it is neither
        // recorded as a query error nor counted as handled.
        QCOMPARE(m_client->lastQueryError(), std::nullopt);
        QCOMPARE(m_client->totalRequestsHandled(), 0);
    }

    void chatPayloads_data()
    {
        QTest::addColumn<QJsonObject>("payload");
        QTest::addColumn<QString>("system");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QList<HistoryTurn>>("history");

        const HistoryTurn turn{{QStringLiteral("role"), QStringLiteral("assistant")}, {QStringLiteral("content"), QStringLiteral("hi")}};
        QTest::newRow("empty payload") << QJsonObject() << QString() << QString() << QList<HistoryTurn>();
        // Fields of the wrong type are treated like missing ones: the query still reaches the
        // engine, with empty texts and an empty history.
        QTest::newRow("texts of the wrong type")
            << parse(R"({"system":1,"user":["x"],"history":"no"})") << QString() << QString() << QList<HistoryTurn>();
        // A turn survives only with both a text role and a text content. The first one is kept
        // without its numeric "extra", the second falls out because its content is an array, the
        // third because it has no role.
        QTest::newRow("history filtered") << parse(
            R"({"system":"S","user":"U","history":[{"role":"assistant","content":"hi","extra":1},{"role":"user","content":[1]},{"content":"x"}]})")
                                          << QStringLiteral("S") << QStringLiteral("U") << QList<HistoryTurn>{turn};
        // An element that is not an object voids the whole history, so even the valid first turn
        // is gone. This differs from the row above, where incomplete objects are dropped one by
        // one.
        QTest::newRow("history with a bare string") << parse(R"({"user":"U","history":[{"role":"assistant","content":"hi"},"oops"]})")
                                                    << QString() << QStringLiteral("U") << QList<HistoryTurn>();
    }

    void chatPayloads()
    {
        QFETCH(QJsonObject, payload);
        QFETCH(QString, system);
        QFETCH(QString, user);
        QFETCH(QList<HistoryTurn>, history);

        const auto reply =
            exchange(QString::fromUtf8(QJsonDocument(query(QStringLiteral("c1"), QStringLiteral("chat"), payload)).toJson()));
        QCOMPARE(m_chat->calls.size(), 1);
        QCOMPARE(m_chat->calls[0].system, system);
        QCOMPARE(m_chat->calls[0].user, user);
        QCOMPARE(m_chat->calls[0].history, history);
        // Compares the whole object, so a "reasoning" key in the payload would fail here: the
        // engine gave none.
        QCOMPARE(*reply, parse(R"({"type":"response","request_id":"c1","payload":{"answer":"forty-two"}})"));
        QCOMPARE(m_client->totalRequestsHandled(), 1);
        QCOMPARE(m_client->activeModel(), ActiveModel::None);
    }

    void reasoning_data()
    {
        QTest::addColumn<std::optional<QString>>("reasoning");
        QTest::addColumn<QJsonObject>("payload");
        QTest::newRow("absent") << std::optional<QString>() << parse(R"({"answer":"A"})");
        // An empty reasoning is not the same as none: the key is sent with an empty text, while in
        // the row above it is left out.
        QTest::newRow("empty") << std::optional<QString>(QString()) << parse(R"({"answer":"A","reasoning":""})");
        QTest::newRow("present") << std::optional<QString>(QStringLiteral("because")) << parse(R"({"answer":"A","reasoning":"because"})");
    }

    void reasoning()
    {
        QFETCH(std::optional<QString>, reasoning);
        QFETCH(QJsonObject, payload);
        m_chat->answer = {QStringLiteral("A"), reasoning};
        const auto reply = exchange(QString::fromUtf8(QJsonDocument(query(QStringLiteral("c"), QStringLiteral("chat"), {})).toJson()));
        QCOMPARE(reply->value(QStringLiteral("payload")).toObject(), payload);
    }

    // The scripted engines answer every call alike, so a test may ask them more than once.
    void repeatedQueriesGetTheSameAnswer()
    {
        for (const QString &id : {u"c1"_s, u"c2"_s}) {
            const auto reply = exchange(QString::fromUtf8(QJsonDocument(query(id, u"chat"_s, {})).toJson()));
            QCOMPARE(reply->value(u"payload"_s).toObject(), parse(R"({"answer":"forty-two"})"));
        }
        for (const QString &id : {u"o1"_s, u"o2"_s}) {
            const auto reply =
                exchange(QString::fromUtf8(QJsonDocument(query(id, u"ocr"_s, parse(R"({"image_base64":"aGVsbG8="})"))).toJson()));
            QCOMPARE(reply->value(u"payload"_s).toObject(), parse(R"({"text":"INVOICE 42"})"));
        }
        QCOMPARE(m_chat->calls.size(), 2);
        QCOMPARE(m_ocr->calls.size(), 2);
    }

    void activeModelFollowsTheQuery()
    {
        // Holds the answer back long enough for the polling below to see the model in use. The
        // query is sent directly because exchange() would return only after the reply, when the
        // model is idle again.
        m_chat->delayMs = 200;
        m_relay->send(query(QStringLiteral("slow"), QStringLiteral("chat"), {}));
        QTRY_COMPARE(m_client->activeModel(), ActiveModel::Base);
        QTRY_COMPARE(m_client->activeModel(), ActiveModel::None);
        QTRY_COMPARE(m_relay->framesOfType(QStringLiteral("response")).size(), 1);
    }

    void ocrPayloads_data()
    {
        QTest::addColumn<QJsonObject>("payload");
        QTest::addColumn<QString>("instruction");
        QTest::addColumn<qint64>("maxTokens");
        QTest::addColumn<qint64>("maxPixels");

        QTest::newRow("defaults") << parse(R"({"image_base64":"aGVsbG8="})") << QString() << qint64(640) << qint64(1003520);
        // Whole numbers are handed on as they come, even a negative one; the client applies no
        // range of its own.
        QTest::newRow("given") << parse(R"({"image_base64":"aGVsbG8=","instruction":"Read","max_tokens":10,"max_pixels":-3})")
                               << QStringLiteral("Read") << qint64(10) << qint64(-3);
        // The text "10" and the fraction 1.5 are not whole numbers, so both limits fall back to
        // the same defaults as when they are missing.
        QTest::newRow("wrong types") << parse(R"({"image_base64":"aGVsbG8=","instruction":5,"max_tokens":"10","max_pixels":1.5})")
                                     << QString() << qint64(640) << qint64(1003520);
    }

    void ocrPayloads()
    {
        QFETCH(QJsonObject, payload);
        QFETCH(QString, instruction);
        QFETCH(qint64, maxTokens);
        QFETCH(qint64, maxPixels);

        const auto reply = exchange(QString::fromUtf8(QJsonDocument(query(QStringLiteral("o1"), QStringLiteral("ocr"), payload)).toJson()));
        QCOMPARE(m_ocr->calls.size(), 1);
        // The engine gets the decoded bytes, not the base64 text: "aGVsbG8=" is "hello".
        QCOMPARE(m_ocr->calls[0].image, QByteArray("hello"));
        QCOMPARE(m_ocr->calls[0].instruction, instruction);
        QCOMPARE(m_ocr->calls[0].maxTokens, maxTokens);
        QCOMPARE(m_ocr->calls[0].maxPixels, maxPixels);
        QCOMPARE(*reply, parse(R"({"type":"response","request_id":"o1","payload":{"text":"INVOICE 42"}})"));
        QCOMPARE(m_client->totalRequestsHandled(), 1);
    }

    void malformedImages_data()
    {
        QTest::addColumn<QJsonObject>("payload");
        QTest::newRow("missing") << QJsonObject();
        QTest::newRow("not a string") << parse(R"({"image_base64":42})");
        // In the raw string literal \n stays two characters, which the JSON parser turns into a
        // real line break inside the base64 text. A decoder that skips foreign characters, as Qt's
        // does by default, would accept this row and the next.
        QTest::newRow("line break") << parse(R"({"image_base64":"aGVs\nbG8="})");
        QTest::newRow("blank") << parse(R"({"image_base64":"aGVs bG8="})");
        QTest::newRow("data URL prefix") << parse(R"({"image_base64":"data:image/png;base64,aGVsbG8="})");
        // Seven characters without the closing "=" are refused as well, although the missing
        // padding could be worked out.
        QTest::newRow("unpadded") << parse(R"({"image_base64":"aGVsbG8"})");
    }

    void malformedImages()
    {
        QFETCH(QJsonObject, payload);
        QSignalSpy active(m_client.get(), &NetworkRelayClient::activeModelChanged);
        const auto reply = exchange(QString::fromUtf8(QJsonDocument(query(QStringLiteral("o"), QStringLiteral("ocr"), payload)).toJson()));
        QCOMPARE(reply->value(QStringLiteral("message")).toString(),
                 QStringLiteral("Malformed OCR request — missing or invalid image data."));
        // The image is checked before any engine is involved, so the active model never changes
        // and no query error is recorded.
        QVERIFY(m_ocr->calls.isEmpty());
        QCOMPARE(active.size(), 0);
        QCOMPARE(m_client->lastQueryError(), std::nullopt);
    }

    void engineFailures()
    {
        m_chat->failure = QStringLiteral("Model not downloaded.");
        m_ocr->failure = QStringLiteral("Could not decode the image data.");
        const auto chatReply = exchange(QString::fromUtf8(QJsonDocument(query(QStringLiteral("c"), QStringLiteral("chat"), {})).toJson()));
        QCOMPARE(*chatReply, parse(R"({"type":"error","request_id":"c","message":"Model not downloaded."})"));
        QCOMPARE(m_client->lastQueryError()->message, QStringLiteral("Model not downloaded."));
        // "AAAA" is valid base64, so the query passes the image check and the failure comes from
        // the engine. Its message replaces the chat failure as the last query error.
        const auto ocrReply = exchange(QString::fromUtf8(
            QJsonDocument(query(QStringLiteral("o"), QStringLiteral("ocr"), parse(R"({"image_base64":"AAAA"})"))).toJson()));
        QCOMPARE(ocrReply->value(QStringLiteral("message")).toString(), QStringLiteral("Could not decode the image data."));
        QCOMPARE(m_client->lastQueryError()->message, QStringLiteral("Could not decode the image data."));
        QVERIFY(m_client->lastQueryError()->occurredAt.isValid());
        // Failed queries do not count as handled, and they leave the client idle and connected,
        // ready for the next one.
        QCOMPARE(m_client->totalRequestsHandled(), 0);
        QCOMPARE(m_client->activeModel(), ActiveModel::None);
        QCOMPARE(m_client->state(), RelayConnectionState::Connected);
    }

    void answerWithoutConnectionStillCounts()
    {
        m_chat->delayMs = 200;
        m_relay->send(query(QStringLiteral("late"), QStringLiteral("chat"), {}));
        // Stopping before the engine has been asked would test something else, so the test waits
        // until the query is under way.
        QTRY_COMPARE(m_chat->calls.size(), 1);
        m_client->stop();
        // The engine's answer still arrives after the stop and is counted, but there is no
        // connection left to send it on.
        QTRY_COMPARE(m_client->totalRequestsHandled(), 1);
        QCOMPARE(m_relay->framesOfType(QStringLiteral("response")).size(), 0);
    }

    void randomAndMutatedFrames()
    {
        // Thousands of damaged frames: the client must neither crash nor answer anything that is
        // not a well-formed query. Their refusals are not printed: thousands of them would bury
        // the test's own output.
        QLoggingCategory::setFilterRules(u"quorvinex.relay.warning=false"_s);
        const auto printAgain = qScopeGuard([] {
            QLoggingCategory::setFilterRules({});
        });
        // The fixed seed gives the same damaged frames on every run, so a failure can be repeated.
        QRandomGenerator random(20261216);
        const QByteArray valid =
            QJsonDocument(
                query(QStringLiteral("v"), QStringLiteral("chat"), parse(R"({"user":"hi","history":[{"role":"user","content":"x"}]})")))
                .toJson(QJsonDocument::Compact);
        QSet<QString> answerable;
        for (int i = 0; i < 3000; ++i) {
            QByteArray frame = valid;
            switch (i % 4) {
            case 0: // byte flips
                // Changes one to four bytes. A new value may equal the old one or fall inside a
                // text, so some of these frames remain valid queries with the id "v".
                for (int flips = 1 + random.bounded(4); flips > 0; --flips)
                    frame[random.bounded(frame.size())] = char(random.bounded(256));
                break;
            case 1: // truncation
                // The new length is at most one less than the full size, so at least the closing
                // brace is lost and the frame is never valid JSON.
                frame.truncate(random.bounded(frame.size()));
                break;
            case 2: // random bytes
                frame = QByteArray(random.bounded(64), '\0');
                for (char &c : frame)
                    c = char(random.bounded(256));
                break;
            case 3: // a new id, so that replies can be told apart
                // Frame 3 gets the id "v3", frame 7 "v7" and so on. The quotes in the pattern
                // limit the replacement to the request_id.
                frame.replace("\"v\"", "\"v" + QByteArray::number(i) + '"');
                break;
            }
            // Damage does not always make a frame invalid, so the ids that may be answered are
            // worked out from each frame and not from the kind of damage.
            const QJsonObject object = QJsonDocument::fromJson(frame).object();
            if (object.value(QStringLiteral("type")) == QStringLiteral("query") && object.value(QStringLiteral("request_id")).isString()
                && object.value(QStringLiteral("endpoint")).isString() && object.value(QStringLiteral("payload")).isObject())
                answerable.insert(object.value(QStringLiteral("request_id")).toString());
            m_relay->sendText(QString::fromUtf8(frame));
        }
        // Unlike the sentinel in exchange(), this one asks the chat engine, as the intact frames
        // do. The wait wants its reply to be the last in the list, so it relies on answers coming
        // in the order of the queries.
        m_relay->send(query(QStringLiteral("sentinel"), QStringLiteral("chat"), {}));
        QTRY_VERIFY_WITH_TIMEOUT(!m_relay->current()->frames.isEmpty()
                                     && m_relay->current()->frames.constLast().value(QStringLiteral("request_id"))
                                         == QStringLiteral("sentinel"),
                                 20000);
        QSet<QString> answered;
        for (const QJsonObject &frame : m_relay->current()->frames) {
            const QString id = frame.value(QStringLiteral("request_id")).toString();
            if (id != QStringLiteral("sentinel"))
                answered.insert(id);
        }
        // A quarter of the 3000 frames, 750, are intact and have ids of their own, so a client
        // that stopped answering partway would fall short. The size has to be checked first,
        // because subtract() on the next line empties the set it is called on.
        QVERIFY(answered.size() >= 700);
        QVERIFY(answered.subtract(answerable).isEmpty());
        QCOMPARE(m_client->state(), RelayConnectionState::Connected);
    }
};

QTEST_GUILESS_MAIN(RelayQueriesTest)
#include "tst_relayqueries.moc"
