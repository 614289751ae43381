// The whole road, headless: sign in, raise the pairing request, the phone approves, both models
// download from the local service and load into the real engines, and the phone's chat and OCR
// queries come back answered through the relay.
#include "AppState.h"
#include "DesktopAPI.h"
#include "InstallationSettings.h"
#include "KeychainStore.h"
#include "MacMLXEngine.h"
#include "MacVisionEngine.h"
#include "TestModels.h"
#include "TestPairing.h"
#include "TestRelay.h"
#include "TestService.h"

#include <QBuffer>
#include <QImage>
#include <QJsonDocument>
#include <QPainter>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QWebSocket>

using namespace Qt::Literals::StringLiterals;
using Reply = TestService::Reply;

namespace {

// Drawn and encoded in memory, so the OCR query needs no image file beside the test. Drawing text
// needs a font database, and with it a GUI application object.
QByteArray pngWithText()
{
    QImage image(320, 120, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::black);
    painter.setFont(QFont(u"Sans"_s, 28));
    painter.drawText(image.rect(), Qt::AlignCenter, u"INVOICE 42"_s);
    // The painter lets go of the image before it is encoded, so that saving reads finished pixels.
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

} // namespace

// One long slot rather than several: each step needs the state that the step before it left, from
// the signed-in session to the loaded models.
class EndToEndTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Both names come before the first QSettings(), whose default constructor derives its
        // store from them; the removal below then touches this test's settings and no others.
        QCoreApplication::setOrganizationName(u"QuorvinexTest"_s);
        QCoreApplication::setApplicationName(u"tst_endtoend"_s);
        // A data folder of its own: the test downloads into <data>/QuorvinexDesktop.
        qputenv("XDG_DATA_HOME", QDir::temp().filePath(u"quorvinex-endtoend-%1"_s.arg(QCoreApplication::applicationPid())).toUtf8());
        QDir(qEnvironmentVariable("XDG_DATA_HOME")).removeRecursively();
        // A device id or access token kept from an earlier run would let the state begin somewhere
        // other than signed out.
        QSettings().remove(AppState::registeredDeviceIDKey);
        KeychainStore::writeString(KeychainStore::Account::access, std::nullopt);
    }

    void cleanupTestCase() { QDir(qEnvironmentVariable("XDG_DATA_HOME")).removeRecursively(); }

    void phoneReachesTheModelsOnThisComputer()
    {
        TestService service;
        QVERIFY(service.start());
        service.installAsService(u"relay"_s);
        // A changed copy of the current settings is installed, so whatever installAsService set
        // stays as it is and the model key alone differs.
        InstallationSettings settings = InstallationSettings::current();
        settings.modelKey = TestModels::keyBase64();
        QVERIFY(InstallationSettings::install(settings));
        TestModels::serveTextModel(service, DesktopAPI::baseModelVersionURL());
        TestModels::serveVisionModel(service, DesktopAPI::visionModelVersionURL());

        service.route("POST", u"/quorvinex-app/authenticate"_s, [](const TestService::Request &) {
            // An hour of validity outlasts the waits below: 15 s for the approval, two of 60 s and
            // four of 120 s make 615 s, besides a few of the default 5 s.
            return Reply::json(200, QJsonObject{{u"access_token"_s, u"acc"_s}, {u"refresh_token"_s, u"ref"_s}, {u"expires_in"_s, 3600}});
        });
        // The device is approved once the phone says so.
        TestRelay relay(service, u"relay"_s);
        TestPairing pairing(service, relay);

        MacMLXEngine &text = MacMLXEngine::shared();
        MacVisionEngine &vision = MacVisionEngine::shared();
        AppState::Timing timing;
        // With a poll each 200 ms, the 15 s allowed for the approval below leave room for about 75
        // polls.
        timing.pollInterval = std::chrono::milliseconds(200);
        timing.relay = {std::chrono::seconds(25), 0.01};
        // The same two shared engines fill the four places, so the load states watched further
        // down are those of the engines the state itself drives.
        AppState state(AppState::Engines{text, text, vision, vision}, timing);
        QCOMPARE(state.phase(), AppPhase::signedOut());

        state.setUsername(u"ada@example.com"_s);
        state.setPassword(u"secret"_s);
        state.signIn();
        QTRY_COMPARE(state.phase(), AppPhase::readyToRequest());
        state.raiseRequest();
        QTRY_COMPARE(state.phase(), AppPhase::pendingApproval());
        // Before the approval the relay turns this computer away. The Connected state expected
        // later must therefore come from a new attempt that the client makes by itself.
        QTRY_COMPARE(state.relayClient()->state(), RelayConnectionState::RejectedNotApproved);

        QWebSocket phone;
        QList<QJsonObject> answers;
        // Every text message the phone receives lands in the list, whatever its type, so the exact
        // sizes awaited below also show that no other message came in between.
        connect(&phone, &QWebSocket::textMessageReceived, this,
                [&answers](const QString &message) { answers.append(QJsonDocument::fromJson(message.toUtf8()).object()); });
        QString phoneURL = DesktopAPI::serviceBaseURL().toString() + u"/network/phone"_s;
        // QWebSocket opens ws and wss addresses, so the https scheme of the service is exchanged
        // for its WebSocket counterpart.
        phoneURL.replace(u"https://"_s, u"wss://"_s);
        phone.open(QUrl(phoneURL));
        QTRY_COMPARE(phone.state(), QAbstractSocket::ConnectedState);
        phone.sendTextMessage(u"{\"type\":\"approve\"}"_s);
        QTRY_COMPARE_WITH_TIMEOUT(state.phase(), AppPhase::approved(), 15000);
        QTRY_COMPARE(state.relayClient()->state(), RelayConnectionState::Connected);

        // Both downloads run side by side; the waits that follow can take them in either order,
        // since a completed state stays.
        state.baseModelDownload()->startDownload();
        state.eyeModelDownload()->startDownload();
        QTRY_VERIFY_WITH_TIMEOUT(state.baseModelDownload()->state().is(ModelDownloadState::Case::Completed), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(state.eyeModelDownload()->state().is(ModelDownloadState::Case::Completed), 60000);
        // The completed downloads start both loads without anyone asking.
        QTRY_VERIFY_WITH_TIMEOUT(text.loadState().is(ModelLoadState::Case::Ready), 120000);
        QTRY_VERIFY_WITH_TIMEOUT(vision.loadState().is(ModelLoadState::Case::Ready), 120000);

        const QJsonObject chat{{u"type"_s, u"query"_s},
                               {u"request_id"_s, u"chat-1"_s},
                               {u"endpoint"_s, u"chat"_s},
                               {u"payload"_s, QJsonObject{{u"user"_s, u"Hello there"_s}}}};
        phone.sendTextMessage(QString::fromUtf8(QJsonDocument(chat).toJson(QJsonDocument::Compact)));
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 120000);
        QCOMPARE(answers.at(0).value(u"type"_s).toString(), u"response"_s);
        QCOMPARE(answers.at(0).value(u"request_id"_s).toString(), u"chat-1"_s);
        // The wording of a generated answer is not fixed, so the test asks just for a string in
        // the right field.
        QVERIFY(answers.at(0).value(u"payload"_s).toObject().value(u"answer"_s).isString());

        // JSON carries no raw bytes, hence the Base64 picture. The answer is found by position in
        // the list and then matched by its request id.
        const QJsonObject ocr{{u"type"_s, u"query"_s},
                              {u"request_id"_s, u"ocr-1"_s},
                              {u"endpoint"_s, u"ocr"_s},
                              {u"payload"_s, QJsonObject{{u"image_base64"_s, QString::fromLatin1(pngWithText().toBase64())},
                                                         {u"instruction"_s, u"Read the text."_s},
                                                         {u"max_tokens"_s, 16}}}};
        phone.sendTextMessage(QString::fromUtf8(QJsonDocument(ocr).toJson(QJsonDocument::Compact)));
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 120000);
        QCOMPARE(answers.at(1).value(u"type"_s).toString(), u"response"_s);
        QCOMPARE(answers.at(1).value(u"request_id"_s).toString(), u"ocr-1"_s);
        QVERIFY(answers.at(1).value(u"payload"_s).toObject().value(u"text"_s).isString());
        // The approval message also came from the phone but is no query: the count is 2, not 3.
        QCOMPARE(state.relayClient()->totalRequestsHandled(), qint64(2));
        phone.close();
    }
};

// QTEST_MAIN rather than the guiless form, because pngWithText uses QFont and QPainter, which need
// a GUI application.
QTEST_MAIN(EndToEndTest)
#include "tst_endtoend.moc"
