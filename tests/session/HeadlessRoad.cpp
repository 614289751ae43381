/*
 * Drives the desktop's root state through sign-in, pairing, download and queries, while test
 * doubles play the service, the relay and the phone. The constructor routes the replies and
 * installs the settings before it makes a state of its own; the steps then run in order, since
 * signInAndPair() expects a signed-out state and the queries need the phone's socket and loaded
 * models. Each step waits with QTRY macros, which keep the event loop turning. A failed check
 * returns from its own function alone, which is why nested steps go through ROAD_STEP.
 */
#include "HeadlessRoad.h"

#include "TestModels.h"
#include "TestPairing.h"
#include "TestRelay.h"
#include "TestService.h"
#include "engines/runtime/ComputeDevice.h"
#include "engines/runtime/WorkerCount.h"
#include "engines/text/MacMLXEngine.h"
#include "engines/vision/MacVisionEngine.h"
#include "service/DesktopAPI.h"
#include "service/InstallationSettings.h"
#include "service/KeychainStore.h"

#include <QBuffer>
#include <QImage>
#include <QJsonDocument>
#include <QPainter>
#include <QSettings>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace
{

// Draws the text into an image and encodes that in memory, so no file is needed. QFont requires a
// QGuiApplication, so a program that calls askOCR() must have one.
QByteArray pngWithText()
{
    QImage image(320, 120, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::black);
    painter.setFont(QFont(u"Sans"_s, 28));
    painter.drawText(image.rect(), Qt::AlignCenter, u"INVOICE 42"_s);
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

} // namespace

AppState::Timing HeadlessRoad::fastTiming()
{
    AppState::Timing timing;
    timing.pollInterval = std::chrono::milliseconds(200);
    timing.relay = {std::chrono::seconds(25), 0.01};
    return timing;
}

// The names come first: a default-constructed QSettings finds its store through them, and the
// folder's name contains the application name.
void HeadlessRoad::prepareProcess(const QString &applicationName)
{
    QCoreApplication::setOrganizationName(u"QuorvinexTest"_s);
    QCoreApplication::setApplicationName(applicationName);
    // A data folder of its own: the test downloads into <data>/QuorvinexDesktop.
    qputenv("XDG_DATA_HOME",
            QDir::temp().filePath(u"quorvinex-%1-%2"_s.arg(applicationName).arg(QCoreApplication::applicationPid())).toUtf8());
    // Process IDs are used again, so a folder of the same name may be left from an earlier run.
    QDir(qEnvironmentVariable("XDG_DATA_HOME")).removeRecursively();
    QSettings().remove(AppState::registeredDeviceIDKey);
    WorkerCount::setThreadCount(QUORVINEX_TEST_THREADS);
    // With no access token stored, a new root state starts signed out, as signInAndPair()
    // requires.
    KeychainStore::writeString(KeychainStore::Account::access, std::nullopt);
}

void HeadlessRoad::cleanUpProcess()
{
    QDir(qEnvironmentVariable("XDG_DATA_HOME")).removeRecursively();
}

HeadlessRoad::HeadlessRoad(TestService &service, AppState *state)
    : m_state(state)
{
    service.installAsService(u"relay"_s);
    // Starts from the settings in force after installAsService(), so that the model key is all
    // that changes.
    InstallationSettings settings = InstallationSettings::current();
    settings.modelKey = TestModels::keyBase64();
    InstallationSettings::install(settings);
    TestModels::serveTextModel(service, DesktopAPI::baseModelVersionURL());
    TestModels::serveVisionModel(service, DesktopAPI::visionModelVersionURL());
    service.route("POST", u"/quorvinex-app/authenticate"_s, [](const TestService::Request &) {
        return TestService::Reply::json(
            200,
            QJsonObject{{u"access_token"_s, u"acc"_s}, {u"refresh_token"_s, u"ref"_s}, {u"expires_in"_s, 3600}});
    });
    // The device is approved once the phone says so.
    m_relay = std::make_unique<TestRelay>(service, u"relay"_s);
    // Takes the relay by reference, so it is made after it. The members are declared in the same
    // order, so it is also destroyed first.
    m_pairing = std::make_unique<TestPairing>(service, *m_relay);

    // A state handed in stays the caller's and must outlive its use here. The road's own is made
    // last, when settings and routes are in place.
    if (!m_state) {
        m_ownState = std::make_unique<AppState>(AppState::Engines{MacMLXEngine::shared(), MacVisionEngine::shared()},
                                                ComputeDevice::metricsDevice(),
                                                fastTiming());
        m_state = m_ownState.get();
    }
}

// Defined here because the header only forward-declares TestRelay and TestPairing, and unique_ptr
// needs the complete types to delete them.
HeadlessRoad::~HeadlessRoad() = default;

void HeadlessRoad::signInAndPair()
{
    QCOMPARE(m_state->phase(), AppPhase::signedOut());
    m_state->setUsername(u"ada@example.com"_s);
    m_state->setPassword(u"secret"_s);
    m_state->signIn();
    QTRY_COMPARE(m_state->phase(), AppPhase::readyToRequest());
    m_state->raiseRequest();
    QTRY_COMPARE(m_state->phase(), AppPhase::pendingApproval());
    ROAD_STEP(approveFromPhone());
}

void HeadlessRoad::approveFromPhone()
{
    // The desktop must first be turned away by the relay, so that the approval below is what lets
    // it in.
    QTRY_COMPARE(m_state->relayClient()->state(), RelayConnectionState::RejectedNotApproved);
    ROAD_STEP(connectPhone());
    m_phone->sendTextMessage(u"{\"type\":\"approve\"}"_s);
    // Longer than the 5 s QTRY macros wait by default.
    QTRY_COMPARE_WITH_TIMEOUT(m_state->phase(), AppPhase::approved(), 15000);
    QTRY_COMPARE(m_state->relayClient()->state(), RelayConnectionState::Connected);
}

void HeadlessRoad::downloadAndLoad()
{
    // Both downloads start before the first wait, so they run side by side.
    m_state->baseModelDownload()->startDownload();
    m_state->eyeModelDownload()->startDownload();
    QTRY_VERIFY_WITH_TIMEOUT(m_state->baseModelDownload()->state().is(ModelDownloadState::Case::Completed), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(m_state->eyeModelDownload()->state().is(ModelDownloadState::Case::Completed), 60000);
    // The completed downloads start both loads without anyone asking.
    QTRY_VERIFY_WITH_TIMEOUT(MacMLXEngine::shared().loadState().is(ModelLoadState::Case::Ready), modelWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(MacVisionEngine::shared().loadState().is(ModelLoadState::Case::Ready), modelWaitMs);
}

void HeadlessRoad::connectPhone()
{
    QString phoneURL = DesktopAPI::serviceBaseURL().toString() + u"/network/phone"_s;
    phoneURL.replace(u"https://"_s, u"wss://"_s);
    // Assigning deletes the previous socket. The answers collected so far stay in m_answers, so
    // ask() counts from the current size and not from zero.
    m_phone = std::make_unique<QWebSocket>();
    connect(m_phone.get(), &QWebSocket::textMessageReceived, this, [this](const QString &message) {
        m_answers.append(QJsonDocument::fromJson(message.toUtf8()).object());
    });
    m_phone->open(QUrl(phoneURL));
    QTRY_COMPARE(m_phone->state(), QAbstractSocket::ConnectedState);
}

void HeadlessRoad::askChat(const QString &requestID)
{
    ask(QJsonObject{{u"type"_s, u"query"_s},
                    {u"request_id"_s, requestID},
                    {u"endpoint"_s, u"chat"_s},
                    {u"payload"_s, QJsonObject{{u"user"_s, u"Hello there"_s}}}},
        u"answer"_s);
}

void HeadlessRoad::askOCR(const QString &requestID)
{
    ask(QJsonObject{{u"type"_s, u"query"_s},
                    {u"request_id"_s, requestID},
                    {u"endpoint"_s, u"ocr"_s},
                    {u"payload"_s,
                     QJsonObject{{u"image_base64"_s, QString::fromLatin1(pngWithText().toBase64())},
                                 {u"instruction"_s, u"Read the text."_s},
                                 {u"max_tokens"_s, 16}}}},
        u"text"_s);
}

// Sends one query and waits for the list to grow by exactly one. Every text message the phone
// receives is appended, so queries must be asked one after the other.
void HeadlessRoad::ask(const QJsonObject &query, const QString &answerKey)
{
    const qsizetype before = m_answers.size();
    m_phone->sendTextMessage(QString::fromUtf8(QJsonDocument(query).toJson(QJsonDocument::Compact)));
    QTRY_COMPARE_WITH_TIMEOUT(m_answers.size(), before + 1, modelWaitMs);
    const QJsonObject answer = m_answers.constLast();
    QCOMPARE(answer.value(u"type"_s).toString(), u"response"_s);
    QCOMPARE(answer.value(u"request_id"_s), query.value(u"request_id"_s));
    QVERIFY(answer.value(u"payload"_s).toObject().value(answerKey).isString());
}
