// The whole road with Debian's nginx in front of the local service as a TLS reverse proxy, the way
// a deployment runs it: the API and the model files over HTTP/2, the relay's WebSocket upgrade
// proxied, and nginx restarted in the middle of the session.
#include "HeadlessRoad.h"
#include "TestNginx.h"
#include "TestService.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;

class EndToEndNginxTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        HeadlessRoad::prepareProcess(u"tst_endtoendnginx"_s);
    }
    void cleanupTestCase()
    {
        HeadlessRoad::cleanUpProcess();
    }

    void phoneReachesTheModelsThroughNginx()
    {
        TestService service;
        QVERIFY(service.start());
        TestNginx nginx(u"location / {"_s + TestNginx::proxyTo(service.origin()) + u"}"_s);
        QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
        service.setPublicOrigin(nginx.origin());
        HeadlessRoad road(service);
        ROAD_STEP(road.signInAndPair());
        ROAD_STEP(road.downloadAndLoad());
        ROAD_STEP(road.askChat(u"chat-1"_s));

        // Every connection is cut; the relay comes back on its back-off once nginx is up again.
        NetworkRelayClient &relay = *road.state().relayClient();
        nginx.stop();
        QTRY_VERIFY(relay.state() != RelayConnectionState::Connected);
        QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
        QTRY_COMPARE_WITH_TIMEOUT(relay.state(), RelayConnectionState::Connected, 15000);
        ROAD_STEP(road.connectPhone());
        ROAD_STEP(road.askOCR(u"ocr-1"_s));
        QCOMPARE(relay.totalRequestsHandled(), qint64(2));

        // What nginx saw: HTTP/2 for the API and the files, the relay upgraded over HTTP/1.1.
        const QString api = service.baseURL().path();
        for (const QString &prefix : {api + u"/authenticate"_s, api + u"/network/devices"_s, u"/cdn/"_s}) {
            const QList<QJsonObject> requests = nginx.requestsUnder(prefix);
            QVERIFY2(!requests.isEmpty(), qPrintable(prefix));
            for (const QJsonObject &request : requests)
                QCOMPARE(request.value(u"protocol"_s).toString(), u"HTTP/2.0"_s);
        }
        // nginx logs a connection when it closes: the openings refused before the approval.
        const QList<QJsonObject> relayOpenings = nginx.requestsUnder(api + u"/network/relay"_s);
        QVERIFY(!relayOpenings.isEmpty());
        for (const QJsonObject &request : relayOpenings) {
            QCOMPARE(request.value(u"status"_s).toInt(), 101);
            QCOMPARE(request.value(u"protocol"_s).toString(), u"HTTP/1.1"_s);
        }
    }
};

QTEST_MAIN(EndToEndNginxTest)
#include "tst_endtoendnginx.moc"
