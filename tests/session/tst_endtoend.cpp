// The whole road, headless: sign in, raise the pairing request, the phone approves, both models
// download from the local service and load into the real engines, and the phone's chat and OCR
// queries come back answered through the relay.
#include "HeadlessRoad.h"
#include "TestService.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;

class EndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        HeadlessRoad::prepareProcess(u"tst_endtoend"_s);
    }
    void cleanupTestCase()
    {
        HeadlessRoad::cleanUpProcess();
    }

    void phoneReachesTheModelsOnThisComputer()
    {
        TestService service;
        QVERIFY(service.start());
        HeadlessRoad road(service);
        ROAD_STEP(road.signInAndPair());
        ROAD_STEP(road.downloadAndLoad());
        ROAD_STEP(road.askChat(u"chat-1"_s));
        ROAD_STEP(road.askOCR(u"ocr-1"_s));
        QCOMPARE(road.state().relayClient()->totalRequestsHandled(), qint64(2));
    }
};

QTEST_MAIN(EndToEndTest)
#include "tst_endtoend.moc"
