/*
 * Tests the root state, AppState, against a scripted service and relay in the same process, with
 * engines that count loads instead of loading. A typical test prepares the keychain, QSettings and
 * the replies first and builds the state afterwards, because the constructor is what restores a
 * session. It then calls the state's methods, lets the event loop run inside the QTRY macros, and
 * compares the phase, the scheduled refresh, what is stored and the requests the service recorded.
 * init() and cleanup() keep the tests apart, since keychain, settings and data folder outlive a
 * state. FakeLogind serves the two tests of ProcessActivity.
 */
#include "LogCapture.h"
#include "TestPairing.h"
#include "TestRelay.h"
#include "TestService.h"
#include "engines/interfaces/LoadableTextEngine.h"
#include "engines/interfaces/LoadableVisionEngine.h"
#include "service/KeychainStore.h"
#include "session/AppState.h"
#include "session/ProcessActivity.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using Reply = TestService::Reply;
using Phase = AppPhase::Case;

namespace
{

// Paths as the service sees them, with the base path in front. Replies are scripted and recorded
// requests looked up under the same strings.
const QString authenticatePath = u"/quorvinex-app/authenticate"_s;
const QString refreshPath = u"/quorvinex-app/refresh"_s;
const QString registerPath = u"/quorvinex-app/network/devices/register"_s;
const QString devicesPath = u"/quorvinex-app/network/devices"_s;
const QString expiredText = u"Your session expired. Please sign in again."_s;

// Counts the loads the root state asks for; the engines' own loading has its own tests.
class CountingLoader : public virtual LoadableEngine
{
public:
    // Set while the root state is built and cleared by reset() before the next test. It points
    // into the state and must not be used once that is gone.
    ModelDownloadManager *manager = nullptr;
    int loads = 0;

    void reset()
    {
        manager = nullptr;
        loads = 0;
    }
    void setDownloadManager(ModelDownloadManager *downloadManager) override
    {
        manager = downloadManager;
    }
    // A QCoro task runs as soon as it is called, so the count rises during the call, even if
    // nobody awaits the result.
    QCoro::Task<> loadIfNeeded() override
    {
        ++loads;
        co_return;
    }
    [[nodiscard]] QObject *loadStateObject() override
    {
        return nullptr;
    }
};

// The relay's queries have their own tests; these engines only count loads.
class CountingTextEngine final : public LoadableTextEngine, public CountingLoader
{
public:
    // Counts as loaded from the moment a load was asked for.
    [[nodiscard]] bool isModelLoaded() const override
    {
        return loads > 0;
    }
    QCoro::Task<ChatAnswer> chat(QString, QString, QList<HistoryTurn>) override
    {
        co_return ChatAnswer{};
    }
};

// Takes its loading from CountingLoader. LoadableEngine is a virtual base, so that class's
// overrides also serve the functions LoadableVisionEngine leaves open.
class CountingVisionEngine final : public LoadableVisionEngine, public CountingLoader
{
public:
    QCoro::Task<QString> ocr(QByteArray, QString, qint64, qint64) override
    {
        co_return QString();
    }
};

// Lets JSON be written with single quotes in C++ literals. Every apostrophe is turned, so a text
// inside the JSON cannot contain one. Text already converted passes through unchanged.
QByteArray q(const char *text)
{
    return QByteArray(text).replace('\'', '"');
}

// Sets both accounts in one go; std::nullopt deletes the item, so no token of an earlier test is
// left in either.
void storeTokens(std::optional<QString> access, std::optional<QString> refresh)
{
    KeychainStore::writeString(KeychainStore::Account::access, access);
    KeychainStore::writeString(KeychainStore::Account::refresh, refresh);
}

} // namespace

// logind's Inhibit on the private session bus, on a connection of its own. It answers through this
// thread's event loop, so nothing is answered while the caller blocks; it hands out the write end
// of a pipe and keeps the read end, which reads end-of-file once every copy of the lock is closed.
class FakeLogind : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    // A named connection is separate from QDBusConnection::sessionBus(), which the activity under
    // test uses, so caller and service are two clients of the bus.
    static inline const QString connectionName = u"fake-logind"_s;
    QStringList arguments;
    int calls = 0;

    // Disconnecting gives the bus name back, so that the FakeLogind of the next test can register
    // it.
    ~FakeLogind() override
    {
        if (m_readEnd >= 0)
            ::close(m_readEnd);
        QDBusConnection::disconnectFromBus(connectionName);
    }

    // The object is exported before the name is claimed: whoever finds the name on the bus also
    // finds the object. If the export fails, the name is not claimed.
    [[nodiscard]] bool start()
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName);
        return bus.registerObject(u"/org/freedesktop/login1"_s, this, QDBusConnection::ExportAllSlots)
            && bus.registerService(u"org.freedesktop.login1"_s);
    }

    // True once the lock handed out has been let go by everyone holding it.
    [[nodiscard]] bool released() const
    {
        char byte;
        // read() gives 0 at end-of-file. While someone still holds the write end it gives -1,
        // because the pipe is non-blocking and nothing is written to it. Before the first Inhibit
        // there is no pipe, and the answer is false.
        return m_readEnd >= 0 && ::read(m_readEnd, &byte, 1) == 0;
    }

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why, const QString &mode)
    {
        ++calls;
        arguments = {what, who, why, mode};
        int ends[2];
        // O_NONBLOCK keeps released() from hanging on a lock that is still held; O_CLOEXEC keeps
        // child processes from inheriting an end and holding the pipe open. Without a pipe the
        // caller gets an invalid descriptor.
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            return {};
        m_readEnd = ends[0];
        // The original is closed right after this copy is made. Left open, it would keep the
        // pipe's write end alive in this process, and released() could not become true.
        const QDBusUnixFileDescriptor lock(ends[1]); // a copy of the descriptor
        ::close(ends[1]);
        return lock;
    }

private:
    int m_readEnd = -1;
};

// The service lives for the whole run, while the relay and the state are made anew for the tests.
// The loaders are shared by all tests and reset by init().
class AppStateTest : public QObject
{
    Q_OBJECT

private:
    TestService m_service;
    std::unique_ptr<TestRelay> m_relay;
    CountingTextEngine m_textLoader;
    CountingVisionEngine m_visionLoader;
    // Declared after the relay and the loaders, so it is destroyed before them: the state holds
    // references to the loaders.
    std::unique_ptr<AppState> m_state;

    // Builds the state, which restores whatever session is stored at that moment, so keychain and
    // QSettings must be prepared before the call. refreshScale shortens the real wait but not the
    // reported one: with 0.01 a refresh due in 10 s fires after 100 ms, while
    // scheduledRefreshDelay() still says 10.
    AppState &makeState(double refreshScale = 1.0)
    {
        AppState::Timing timing;
        timing.pollInterval = std::chrono::milliseconds(100);
        timing.refreshScale = refreshScale;
        timing.relay = {std::chrono::hours(1), 0.01};
        m_state = std::make_unique<AppState>(AppState::Engines{m_textLoader, m_visionLoader}, std::nullopt, timing);
        return *m_state;
    }

    // Signs in against a scripted reply and waits for the phase that follows.
    void signIn(AppState &state, const QByteArray &replyJson)
    {
        m_service.enqueue("POST", authenticatePath, Reply::json(200, q(replyJson.constData())));
        state.setUsername(u"ada@example.com"_s);
        state.setPassword(u"secret"_s);
        state.signIn();
        // signIn() sets the authenticating phase before it returns, so the first phase other than
        // that is the outcome, good or bad.
        QTRY_VERIFY(state.phase().value() != Phase::Authenticating);
    }

    static QSettings settings()
    {
        return QSettings();
    }

private Q_SLOTS:
    // The names select the QSettings store and must be set before a QSettings is made.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(u"QuorvinexTest"_s);
        QCoreApplication::setApplicationName(u"tst_appstate"_s);
        // Needed before init() runs: it removes the QuorvinexDesktop folder under the generic data
        // location, which without test mode would be the user's real one.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_service.start());
        m_service.installAsService(u"relay"_s);
    }

    // Clears what outlives a state: tokens, display name, device ID and downloaded models. It runs
    // before each test, so one that broke off halfway leaves nothing for the next.
    void init()
    {
        storeTokens(std::nullopt, std::nullopt);
        KeychainStore::writeString(KeychainStore::Account::displayName, std::nullopt);
        QSettings().remove(AppState::registeredDeviceIDKey);
        // A completion marker left by modelsCompleteOnDiskLoadAtStart() would start loads in later
        // tests and spoil their counts.
        QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/QuorvinexDesktop"_s).removeRecursively();
        m_service.clearReplies();
        m_service.clearRequests();
        // By default the service lists no device, so a poll approves nobody until a test changes
        // the route.
        m_service.route("GET", devicesPath, [](const TestService::Request &) {
            return TestPairing::devicesReply({});
        });
        // A new relay for each test, so its list of connections starts empty.
        m_relay = std::make_unique<TestRelay>(m_service, u"relay"_s);
        m_textLoader.reset();
        m_visionLoader.reset();
    }

    void cleanup()
    {
        // The state goes first, so that its relay client is gone before the relay it talks to.
        m_state.reset();
        m_relay.reset();
    }

    // Two phases are equal when both the case and the message agree: the same text under
    // authFailed and requestFailed still differs. A default-constructed phase is signed out.
    void phaseEquality()
    {
        QCOMPARE(AppPhase::authFailed(u"a"_s), AppPhase::authFailed(u"a"_s));
        QVERIFY(AppPhase::authFailed(u"a"_s) != AppPhase::authFailed(u"b"_s));
        QVERIFY(AppPhase::authFailed(u"a"_s) != AppPhase::requestFailed(u"a"_s));
        QCOMPARE(AppPhase::approved(), AppPhase::approved());
        QVERIFY(AppPhase::approved() != AppPhase::pendingApproval());
        QVERIFY(AppPhase() == AppPhase::signedOut());
    }

    // The expected values follow max(30, lifetime - 30): 61 gives 31, 60 gives exactly 30, and 45
    // would give 15 but is raised to 30, as are zero and negative lifetimes. An absent lifetime
    // gives 270, as one of 300 would.
    void refreshDelayRule_data()
    {
        QTest::addColumn<std::optional<double>>("expiresIn");
        QTest::addColumn<double>("delay");
        QTest::newRow("absent") << std::optional<double>() << 270.0;
        QTest::newRow("45") << std::optional<double>(45) << 30.0;
        QTest::newRow("60") << std::optional<double>(60) << 30.0;
        QTest::newRow("61") << std::optional<double>(61) << 31.0;
        QTest::newRow("0") << std::optional<double>(0) << 30.0;
        QTest::newRow("negative") << std::optional<double>(-5) << 30.0;
        QTest::newRow("3600") << std::optional<double>(3600) << 3570.0;
        // Comparisons with NaN are false, so a minimum written the wrong way round would let it
        // through as the delay. It has to end at 30.
        QTest::newRow("not a number") << std::optional<double>(std::nan("")) << 30.0;
    }

    void refreshDelayRule()
    {
        QFETCH(std::optional<double>, expiresIn);
        QFETCH(double, delay);
        QCOMPARE(AppState::refreshDelay(expiresIn), delay);
    }

    void registeredDeviceIDReadsIntegersOnly_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<std::optional<qint64>>("id");
        // A stored value that is not a number is a warning; an absent one is no news.
        QTest::addColumn<int>("warnings");
        QTest::newRow("absent") << QVariant() << std::optional<qint64>() << 0;
        QTest::newRow("integer") << QVariant(qint64(42)) << std::optional<qint64>(42) << 0;
        QTest::newRow("text") << QVariant(u"forty-two"_s) << std::optional<qint64>() << 1;
        // A fraction is refused and not rounded: no ID of 4 or 5 may come out of it.
        QTest::newRow("fraction") << QVariant(u"4.5"_s) << std::optional<qint64>() << 1;
    }

    void registeredDeviceIDReadsIntegersOnly()
    {
        QFETCH(QVariant, stored);
        QFETCH(std::optional<qint64>, id);
        QFETCH(int, warnings);
        // An invalid QVariant stands for a key that was never written, so it is left unwritten.
        if (stored.isValid())
            QSettings().setValue(AppState::registeredDeviceIDKey, stored);
        // Capturing starts before the read, since the read itself is what warns.
        const LogCapture log("quorvinex.session");
        QCOMPARE(AppState::registeredDeviceID(), id);
        QCOMPARE(log.warnings().size(), warnings);
    }

    void firstLaunchWithEmptyKeychain()
    {
        AppState &state = makeState();
        QCOMPARE(state.phase(), AppPhase::signedOut());
        QVERIFY(!state.isPolling());
        QCOMPARE(state.scheduledRefreshDelay(), std::optional<double>());
        QCOMPARE(state.relayClient()->state(), RelayConnectionState::Disconnected);
        QVERIFY(!state.relayClient()->wantsConnection());
        // A first CPU reading is already there when the constructor returns.
        QVERIFY(state.metrics()->previousCPUTicks().has_value());
        QCOMPARE(m_textLoader.manager, state.baseModelDownload());
        QCOMPARE(m_visionLoader.manager, state.eyeModelDownload());
        QCOMPARE(state.baseModelDownload()->kind(), ModelKind::Base);
        QCOMPARE(state.eyeModelDownload()->kind(), ModelKind::Eye);
        // Loads start in a task of their own, so the event loop gets time to run one before the
        // count is compared with zero.
        QTest::qWait(50);
        QCOMPARE(m_textLoader.loads, 0);
        QVERIFY(m_service.requests().isEmpty());
    }

    // The access token decides whether there is a session at all, and the device ID whether it
    // goes on to pairing. Without the access token, neither a refresh token nor an ID restores
    // anything.
    void restoresStoredSession_data()
    {
        QTest::addColumn<bool>("access");
        QTest::addColumn<bool>("deviceID");
        QTest::addColumn<AppPhase>("phase");
        QTest::addColumn<bool>("connects");
        QTest::newRow("access, no id") << true << false << AppPhase::readyToRequest() << false;
        QTest::newRow("access and id") << true << true << AppPhase::pendingApproval() << true;
        QTest::newRow("refresh only") << false << false << AppPhase::signedOut() << false;
        QTest::newRow("refresh and id, no access") << false << true << AppPhase::signedOut() << false;
    }

    void restoresStoredSession()
    {
        QFETCH(bool, access);
        QFETCH(bool, deviceID);
        QFETCH(AppPhase, phase);
        QFETCH(bool, connects);
        storeTokens(access ? std::optional<QString>(u"acc-1"_s) : std::nullopt, u"ref-1"_s);
        if (deviceID)
            QSettings().setValue(AppState::registeredDeviceIDKey, qint64(7));
        // The relay refuses the connection, so a restored pairing stays pending and does not
        // become approved during the checks.
        m_relay->setApproved(false);

        AppState &state = makeState();
        QCOMPARE(state.phase(), phase);
        QCOMPARE(state.isPolling(), connects);
        // The remaining lifetime of a restored token is not known, so the refresh is set for 10 s
        // and not by refreshDelay(). Without an access token none is scheduled.
        QCOMPARE(state.scheduledRefreshDelay(), access ? std::optional<double>(10.0) : std::nullopt);
        QCOMPARE(state.relayClient()->wantsConnection(), connects);
        if (connects) {
            QCOMPARE(state.relayClient()->currentAccessToken(), std::optional<QString>(u"acc-1"_s));
            // The client opens its socket through the event loop, so the relay sees the
            // connection, and the token it carries, some time after the constructor.
            QTRY_COMPARE(m_relay->connections().size(), 1);
            QCOMPARE(m_relay->connections().constFirst().bearerToken, QByteArray("acc-1"));
        }
        // The restore itself asks the service nothing.
        QVERIFY(m_service.requestsTo(authenticatePath).isEmpty());
        QVERIFY(m_service.requestsTo(refreshPath).isEmpty());
        QVERIFY(m_service.requestsTo(registerPath).isEmpty());
    }

    void modelsCompleteOnDiskLoadAtStart()
    {
        for (const QString &folder : {u"Base"_s, u"Eye"_s}) {
            const QString path =
                QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/QuorvinexDesktop/Models/"_s + folder;
            QVERIFY(QDir().mkpath(path));
            // The file stays empty: its presence alone makes the download count as completed.
            QFile marker(path + u"/.download_complete"_s);
            QVERIFY(marker.open(QIODevice::WriteOnly));
        }
        AppState &state = makeState();
        QVERIFY(state.baseModelDownload()->state().is(ModelDownloadState::Case::Completed));
        // The load starts in its own task, not inside the constructor.
        QCOMPARE(m_textLoader.loads, 0);
        // Waiting turns the event loop, and that lets the task run. The count must arrive at
        // exactly one load for each engine.
        QTRY_COMPARE(m_textLoader.loads, 1);
        QTRY_COMPARE(m_visionLoader.loads, 1);
        QCOMPARE(state.phase(), AppPhase::signedOut());
    }

    void signInStoresSession_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<std::optional<QString>>("refresh");
        QTest::addColumn<double>("delay");
        // The refresh token stored before the sign-in must be gone afterwards, which is why this
        // row expects none.
        QTest::newRow("no refresh token, 3600")
            << QByteArray("{'access_token':'acc-2','expires_in':3600}") << std::optional<QString>() << 3570.0;
        QTest::newRow("refresh token, 45") << QByteArray("{'access_token':'acc-2','refresh_token':'ref-2','expires_in':45}")
                                           << std::optional<QString>(u"ref-2"_s) << 30.0;
        QTest::newRow("61") << QByteArray("{'access_token':'acc-2','refresh_token':'ref-2','expires_in':61}")
                            << std::optional<QString>(u"ref-2"_s) << 31.0;
        QTest::newRow("0") << QByteArray("{'access_token':'acc-2','refresh_token':'ref-2','expires_in':0}")
                           << std::optional<QString>(u"ref-2"_s) << 30.0;
        QTest::newRow("no lifetime") << QByteArray("{'access_token':'acc-2','refresh_token':'ref-2'}") << std::optional<QString>(u"ref-2"_s)
                                     << 270.0;
        // Beyond what a timer counts in milliseconds: the refresh must still be scheduled.
        QTest::newRow("30 days") << QByteArray("{'access_token':'acc-2','refresh_token':'ref-2','expires_in':2592000}")
                                 << std::optional<QString>(u"ref-2"_s) << 2591970.0;
    }

    void signInStoresSession()
    {
        QFETCH(QByteArray, reply);
        QFETCH(std::optional<QString>, refresh);
        QFETCH(double, delay);
        // A refresh token of an earlier session must not outlive a sign-in that brings none.
        KeychainStore::writeString(KeychainStore::Account::refresh, u"old-refresh"_s);
        AppState &state = makeState();
        // Watches from after the constructor, so the count below holds the changes of the sign-in
        // alone.
        QSignalSpy phases(&state, &AppState::phaseChanged);
        signIn(state, reply);

        QCOMPARE(state.phase(), AppPhase::readyToRequest());
        QCOMPARE(phases.size(), 2); // authenticating, then readyToRequest
        QCOMPARE(KeychainStore::readString(KeychainStore::Account::access), std::optional<QString>(u"acc-2"_s));
        QCOMPARE(KeychainStore::readString(KeychainStore::Account::refresh), refresh);
        QCOMPARE(KeychainStore::readString(KeychainStore::Account::displayName), std::optional<QString>(u"ada@example.com"_s));
        QCOMPARE(state.username(), u"ada@example.com"_s);
        // The password is dropped after a successful sign-in, while the user name stays. After a
        // failed one both are kept, as signInFailureKeepsEverything() shows.
        QCOMPARE(state.password(), QString());
        // For the 30-day row this is 2,591,970 s, or 2,591,970,000 ms, more than the 2,147,483,647
        // a 32-bit int can hold.
        QCOMPARE(state.scheduledRefreshDelay(), std::optional<double>(delay));
        QVERIFY(!state.isPolling());
        QVERIFY(!state.relayClient()->wantsConnection());
        const QJsonObject sent = m_service.requestsTo(authenticatePath).constFirst().json();
        // The inner parentheses keep the macro from splitting the initializer at its commas.
        QCOMPARE(sent, (QJsonObject{{u"username"_s, u"ada@example.com"_s}, {u"password"_s, u"secret"_s}}));
    }

    void signInGuards()
    {
        AppState &state = makeState();
        state.setUsername(u"ada"_s);
        state.signIn(); // no password
        QCOMPARE(state.phase(), AppPhase::signedOut());

        // Only emptiness counts: one space is a username.
        Reply slow = Reply::json(200, q("{'access_token':'acc'}"));
        // Holds the answer back for 300 ms, so that the second signIn() below surely meets the
        // first one still waiting.
        slow.delayMs = 300;
        m_service.enqueue("POST", authenticatePath, slow);
        state.setUsername(u" "_s);
        state.setPassword(u"pw"_s);
        state.signIn();
        QCOMPARE(state.phase(), AppPhase::authenticating());
        state.signIn(); // a sign-in is already under way
        QTRY_COMPARE(state.phase(), AppPhase::readyToRequest());
        // One request in all: neither the call without a password nor the repeated one reached the
        // service.
        QCOMPARE(m_service.requestsTo(authenticatePath).size(), 1);
    }

    void signInFailureKeepsEverything()
    {
        KeychainStore::writeString(KeychainStore::Account::refresh, u"kept"_s);
        AppState &state = makeState();
        // The user is shown the error_description, not the error code.
        m_service.enqueue("POST", authenticatePath, Reply::json(401, q("{'error':'invalid_grant','error_description':'Wrong password.'}")));
        state.setUsername(u"ada"_s);
        state.setPassword(u"wrong"_s);
        state.signIn();
        QTRY_COMPARE(state.phase(), AppPhase::authFailed(u"Wrong password."_s));
        QCOMPARE(state.password(), u"wrong"_s);
        // The refresh token of an earlier session survives: stored tokens are replaced by a
        // successful sign-in and not when one is tried.
        QCOMPARE(KeychainStore::readString(KeychainStore::Account::refresh), std::optional<QString>(u"kept"_s));
        QCOMPARE(KeychainStore::readString(KeychainStore::Account::access), std::optional<QString>());
        QCOMPARE(state.scheduledRefreshDelay(), std::optional<double>());
    }

    void pairingApprovedByPoll()
    {
        // Stays this way for the whole test, so the approval at the end can come only from the
        // polled device list.
        m_relay->setApproved(false); // the relay refuses until the phone approves
        AppState &state = makeState();
        signIn(state, "{'access_token':'acc-3','refresh_token':'ref-3','expires_in':3600}");
        m_service.enqueue("POST", registerPath, Reply::json(200, q("{'id':42,'status':'pending'}")));
        state.setContactPhone(u"+15551234"_s);
        state.raiseRequest();
        // The phase changes inside raiseRequest(), before the service has answered.
        QCOMPARE(state.phase(), AppPhase::requesting());
        QTRY_COMPARE(state.phase(), AppPhase::pendingApproval());
        QCOMPARE(AppState::registeredDeviceID(), std::optional<qint64>(42));
        QCOMPARE(m_service.requestsTo(registerPath).constFirst().json().value(u"contact_phone"_s).toString(), u"+15551234"_s);
        QCOMPARE(m_service.requestsTo(registerPath).constFirst().header("authorization"), QByteArray("Bearer acc-3"));
        QVERIFY(state.isPolling());
        QCOMPARE(state.relayClient()->reconnectAttempt(), 0);
        QTRY_COMPARE(state.relayClient()->state(), RelayConnectionState::RejectedNotApproved);
        // The relay's refusal is expected while the phone has not approved, so it must not end the
        // request.
        QCOMPARE(state.phase(), AppPhase::pendingApproval());
        // A pairing reply schedules no refresh of its own.
        QCOMPARE(state.scheduledRefreshDelay(), std::optional<double>(3570.0));

        // A second request shows that an answer without this device does not end the polling.
        QTRY_VERIFY(m_service.requestsTo(devicesPath).size() >= 2); // the poll goes on while unapproved
        // The list now holds 42, the ID the registration returned, and the next poll finds it.
        m_service.route("GET", devicesPath, [](const TestService::Request &) {
            return TestPairing::devicesReply({42});
        });
        QTRY_COMPARE(state.phase(), AppPhase::approved());
        // Once approved there is nothing left to ask for, so polling stops.
        QVERIFY(!state.isPolling());
        QCOMPARE(m_service.requestsTo(devicesPath).constLast().header("authorization"), QByteArray("Bearer acc-3"));
    }

    // The counterpart of pairingApprovedByPoll(): the relay from init() accepts the connection,
    // while the device list stays empty, so no poll could approve device 43.
    void pairingApprovedByRelay()
    {
        AppState &state = makeState();
        signIn(state, "{'access_token':'acc-4','expires_in':3600}");
        m_service.enqueue("POST", registerPath, Reply::json(200, q("{'id':43,'status':'pending'}")));
        state.raiseRequest();
        QTRY_COMPARE(state.relayClient()->state(), RelayConnectionState::Connected);
        // Compared without waiting: by the time the client is seen connected, the phase must have
        // followed.
        QCOMPARE(state.phase(), AppPhase::approved());
        QVERIFY(!state.isPolling());
        QCOMPARE(m_relay->connections().constFirst().bearerToken, QByteArray("acc-4"));
        // With no contact phone set, the key is left out of the request altogether instead of
        // being sent empty.
        QVERIFY(m_service.requestsTo(registerPath).constFirst().json().value(u"contact_phone"_s).isUndefined());
    }

    void raiseRequestFailures()
    {
        AppState &state = makeState();
        // Without a stored token the user is sent back to sign in; nothing else is cleared.
        state.setUsername(u"ada"_s);
        state.raiseRequest();
        QCOMPARE(state.phase(), AppPhase::signedOut());
        QCOMPARE(state.username(), u"ada"_s);

        // The state was built without a token and is not told of this one. That the request now
        // goes out shows that the keychain is read when the request is raised.
        KeychainStore::writeString(KeychainStore::Account::access, u"acc"_s);
        QSettings().setValue(AppState::registeredDeviceIDKey, qint64(9));
        // The body is empty, so there is no description to show, and the message is made from the
        // status code.
        m_service.enqueue("POST", registerPath, Reply::json(500, QByteArray()));
        state.raiseRequest();
        QTRY_COMPARE(state.phase().value(), Phase::RequestFailed);
        QCOMPARE(state.phase().message(), u"The server returned an error (500)."_s);
        // The ID of an earlier pairing is kept, since the failed registration brought no new one.
        QCOMPARE(AppState::registeredDeviceID(), std::optional<qint64>(9));
    }

    // Cancelling undoes the pairing and no more: the device ID, the polling and the relay
    // connection go, while the access token and the scheduled refresh stay, so a new request can
    // be raised without signing in.
    void cancelRequestStopsPairingOnly()
    {
        storeTokens(u"acc-5"_s, u"ref-5"_s);
        QSettings().setValue(AppState::registeredDeviceIDKey, qint64(11));
        m_relay->setApproved(false);
        AppState &state = makeState();
        // The stored token and ID put the state here at construction, without a request being
        // raised.
        QCOMPARE(state.phase(), AppPhase::pendingApproval());
        state.cancelRequest();
        QCOMPARE(state.phase(), AppPhase::readyToRequest());
        QCOMPARE(AppState::registeredDeviceID(), std::optional<qint64>());
        QVERIFY(!state.isPolling());
        QVERIFY(!state.relayClient()->wantsConnection());
        QCOMPARE(state.relayClient()->state(), RelayConnectionState::Disconnected);
        QCOMPARE(state.scheduledRefreshDelay(), std::optional<double>(10.0));
        QCOMPARE(KeychainStore::readString(KeychainStore::Account::access), std::optional<QString>(u"acc-5"_s));
    }

    void signOutKeepsPairingForNextSignIn()
    {
        m_relay->setApproved(false);
        // An ID without a token: the state starts signed out, and the sign-in below goes straight
        // to pending approval without registering again.
        QSettings().setValue(AppState::registeredDeviceIDKey, qint64(12));
        AppState &state = makeState();
        signIn(state, "{'access_token':'acc-6','refresh_token':'ref-6','expires_in':3600}");
        QCOMPARE(state.phase(), AppPhase::pendingApproval());
        state.setContactPhone(u"+1555"_s);

        state.signOut();
        QCOMPARE(state.phase(), AppPhase::signedOut());
        QCOMPARE(state.username(), QString());
        QCOMPARE(state.contactPhone(), u"+1555"_s);
        // Unlike cancelRequest(), signing out keeps the device ID, so the next sign-in can pick up
        // the same pairing.
        QCOMPARE(AppState::registeredDeviceID(), std::optional<qint64>(12));
        QVERIFY(!state.isPolling());
        QCOMPARE(state.scheduledRefreshDelay(), std::optional<double>());
        QVERIFY(!state.relayClient()->wantsConnection());
        for (const QLatin1StringView account :
             {KeychainStore::Account::access, KeychainStore::Account::refresh, KeychainStore::Account::displayName})
            QCOMPARE(KeychainStore::readString(account), std::optional<QString>());

        signIn(state, "{'access_token':'acc-7','expires_in':3600}");
        QCOMPARE(state.phase(), AppPhase::pendingApproval());
        QVERIFY(state.isPolling());
        // The first session's opening may reach the relay only after the sign-out, so the count
        // of openings proves nothing; the last one must carry the new token.
        const auto lastBearer = [this] {
            const auto connections = m_relay->connections();
            return connections.isEmpty() ? QByteArray() : connections.constLast().bearerToken;
        };
        // The relay holds the token each connection was opened with; acc-7 in the last one shows
        // that the client did not reuse the signed-out session's acc-6.
        QTRY_COMPARE(lastBearer(), QByteArray("acc-7"));
    }

    void refreshOutcomes_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<std::optional<QString>>("access");
        QTest::addColumn<std::optional<QString>>("refresh");
        QTest::addColumn<AppPhase>("phase");
        QTest::addColumn<std::optional<double>>("nextRefresh");
        // What the log says of it: nobody sees a refresh fail otherwise.
        QTest::addColumn<QStringList>("warnings");
        const AppPhase ready = AppPhase::readyToRequest();
        // The new lifetime of 600 s sets the next refresh at 570 s.
        QTest::newRow("rotates the refresh token")
            << Reply::json(200, q("{'access_token':'new-acc','refresh_token':'new-ref','expires_in':600}"))
            << std::optional<QString>(u"new-acc"_s) << std::optional<QString>(u"new-ref"_s) << ready << std::optional<double>(570)
            << QStringList();
        // A reply without a refresh token leaves ref-0 in place, unlike a sign-in, which removes
        // the old one. Without a lifetime the next refresh is at 270 s.
        QTest::newRow("keeps the refresh token")
            << Reply::json(200, q("{'access_token':'new-acc'}")) << std::optional<QString>(u"new-acc"_s)
            << std::optional<QString>(u"ref-0"_s) << ready << std::optional<double>(270) << QStringList();
        // A refusal ends the session: both tokens go and nothing more is scheduled. The service's
        // description names the token, so neither the phase nor the warning repeats it.
        QTest::newRow("rejected") << Reply::json(401, q("{'error':'invalid_grant','error_description':'ref-0 is revoked'}"))
                                  << std::optional<QString>() << std::optional<QString>() << AppPhase::authFailed(expiredText)
                                  << std::optional<double>()
                                  << QStringList{u"The service refused to refresh the session: the session has ended"_s};
        Reply unreachable;
        // The request gets no reply, which is not a refusal: the tokens and the phase stay, and
        // the next try is due in 30 s.
        unreachable.drop = true;
        QTest::newRow("unreachable") << unreachable << std::optional<QString>(u"acc-0"_s) << std::optional<QString>(u"ref-0"_s) << ready
                                     << std::optional<double>(30)
                                     << QStringList{
                                            u"Refreshing the session failed (Couldn't reach the server. Check your connection.); "
                                            u"trying again in 30 s"_s};
        // Treated like an unreachable service. Signing the user out because of a server's passing
        // trouble would lose a session that may still be good.
        QTest::newRow("server error") << Reply::json(500, QByteArray()) << std::optional<QString>(u"acc-0"_s)
                                      << std::optional<QString>(u"ref-0"_s) << ready << std::optional<double>(30)
                                      << QStringList{
                                             u"Refreshing the session failed (The server response could not be read.); "
                                             u"trying again in 30 s"_s};
    }

    // The refresh that restoring a session schedules, brought forward. Each outcome is one that
    // further refreshes against the same reply keep, so it holds whenever it is looked at.
    void refreshOutcomes()
    {
        QFETCH(Reply, reply);
        QFETCH(std::optional<QString>, access);
        QFETCH(std::optional<QString>, refresh);
        QFETCH(AppPhase, phase);
        QFETCH(std::optional<double>, nextRefresh);
        QFETCH(QStringList, warnings);
        storeTokens(u"acc-0"_s, u"ref-0"_s);
        // A route answers every request and not just the next: at a scale of 0.01 the retry after
        // 30 s comes after 300 ms, so several refreshes may happen before the test has finished
        // looking.
        m_service.route("POST", refreshPath, [reply](const TestService::Request &) {
            return reply;
        });
        AppState &state = makeState(0.01); // the restore's 10 s become 100 ms
        state.setUsername(u"ada"_s);
        QCOMPARE(state.scheduledRefreshDelay(), std::optional<double>(10.0));

        // Early enough although the state already exists: the refresh timer cannot fire before the
        // event loop runs in the wait below.
        const LogCapture log("quorvinex.session");
        // The phase alone would not do: most rows expect the one the state starts in. The delay
        // starts at 10, which no row expects, so its change shows that the refresh is over.
        QTRY_VERIFY(state.phase() == phase && state.scheduledRefreshDelay() == nextRefresh);
        QCOMPARE(log.warnings(), warnings);
        QCOMPARE(KeychainStore::readString(KeychainStore::Account::access), access);
        QCOMPARE(KeychainStore::readString(KeychainStore::Account::refresh), refresh);
        QCOMPARE(state.scheduledRefreshDelay(), nextRefresh);
        QCOMPARE(state.username(), u"ada"_s);
        // The first request is the one to look at; after a rotated token, later ones may carry
        // new-ref.
        QCOMPARE(m_service.requestsTo(refreshPath).constFirst().json().value(u"refresh_token"_s).toString(), u"ref-0"_s);
        // The relay client must have the new token as well, or its next connection would present
        // the old one.
        if (access && *access == u"new-acc"_s)
            QCOMPARE(state.relayClient()->currentAccessToken(), access);
    }

    // While the service stays out of reach, each retry fails again: a warning for the first, debug
    // lines for the retries, so an evening offline does not fill the log.
    void failedRetriesAreDebugLines()
    {
        storeTokens(u"acc-0"_s, u"ref-0"_s);
        Reply unreachable;
        unreachable.drop = true;
        m_service.route("POST", refreshPath, [unreachable](const TestService::Request &) {
            return unreachable;
        });
        // Starts before the state is made, so that the first failure is captured along with its
        // retries.
        const LogCapture log("quorvinex.session");
        // The restore's refresh and its retries, 100 ms and then 300 ms apart.
        AppState &state = makeState(0.01);
        state.setUsername(u"ada"_s);
        // texts() also holds the debug lines, where the retries appear; warnings() below must
        // still count just the first failure.
        QTRY_VERIFY(log.texts().filter(u"Refreshing the session failed again"_s).size() >= 2);
        // The first attempt and two failed retries make at least three requests.
        QVERIFY(m_service.requestsTo(refreshPath).size() >= 3);
        QCOMPARE(log.warnings().size(), 1);
        QCOMPARE(state.scheduledRefreshDelay(), std::optional<double>(30));
    }

    void refreshWithoutRefreshTokenDoesNothing()
    {
        KeychainStore::writeString(KeychainStore::Account::access, u"acc"_s);
        AppState &state = makeState(0.01);
        // The restore schedules the refresh whether or not a refresh token is stored; that is
        // found out when it comes due.
        QCOMPARE(state.scheduledRefreshDelay(), std::optional<double>(10.0));
        // The restore's refresh comes due and finds no refresh token.
        QTRY_COMPARE(state.scheduledRefreshDelay(), std::optional<double>());
        QTest::qWait(100); // a request, had one been sent, reaches the service
        QVERIFY(m_service.requestsTo(refreshPath).isEmpty());
        // Nothing new is scheduled, and the session stays.
        QCOMPARE(state.scheduledRefreshDelay(), std::optional<double>());
        // A missing refresh token does not end the session: the access token may still be valid.
        QCOMPARE(state.phase(), AppPhase::readyToRequest());
    }

    void refreshTimerFiresRefresh()
    {
        storeTokens(u"acc-0"_s, u"ref-0"_s);
        // Built here and not by makeState(), so polling and relay keep their default timing;
        // neither is at work without a device ID.
        AppState::Timing timing;
        timing.refreshScale = 0.001; // the restore's 10 s become 10 ms
        m_state = std::make_unique<AppState>(AppState::Engines{m_textLoader, m_visionLoader}, std::nullopt, timing);
        // Setting the route after the state is made is early enough, since the timer needs the
        // event loop, which first runs in the wait below.
        m_service.route("POST", refreshPath, [](const TestService::Request &) {
            // The long lifetime keeps a second refresh away: 999970 s at a scale of 0.001 are
            // still about 1000 s.
            return Reply::json(200, q("{'access_token':'acc-1','expires_in':1000000}"));
        });
        QTRY_COMPARE(KeychainStore::readString(KeychainStore::Account::access), std::optional<QString>(u"acc-1"_s));
        QCOMPARE(m_state->scheduledRefreshDelay(), std::optional<double>(999970.0));
    }

    // Building the root state must not wait for logind: the inhibitor is asked for without
    // blocking, arrives later, and is held as long as its owner lives.
    void activityIsTakenWithoutWaiting()
    {
        FakeLogind logind;
        QVERIFY(logind.start());
        auto activity = std::make_unique<ProcessActivity>(QString(AppState::activityReason), QDBusConnection::sessionBus());
        // Returned before logind, which answers on this thread, could have seen the call.
        QCOMPARE(logind.calls, 0);
        QVERIFY(!activity->isHeld());
        // The wait turns the event loop, which first lets FakeLogind answer and then delivers the
        // answer to the activity.
        QTRY_VERIFY(activity->isHeld());
        QCOMPARE(logind.arguments, (QStringList{u"sleep:idle"_s, u"Quorvinex Desktop"_s, QString(AppState::activityReason), u"block"_s}));
        // The answer's own copies of the descriptor go with the deferred deletions.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // With the answer's copies gone, a lock that is still held must be the activity's own.
        QVERIFY(!logind.released());
        // Destroying the activity closes its descriptor, and that is the whole release: logind
        // gets no further call.
        activity.reset();
        QTRY_VERIFY(logind.released());
    }

    // An answer that arrives after its owner is gone holds nothing.
    void activityGoneBeforeTheAnswer()
    {
        // Here the activity is destroyed before the event loop has run at all, so the answer finds
        // nobody to take the lock.
        FakeLogind logind;
        QVERIFY(logind.start());
        auto activity = std::make_unique<ProcessActivity>(QString(AppState::activityReason), QDBusConnection::sessionBus());
        activity.reset();
        // The call had already been sent, so it is answered all the same and a lock is handed out.
        QTRY_COMPARE(logind.calls, 1);
        // The unclaimed descriptor has to be closed with the answer; a copy left open would block
        // sleep for as long as the process runs.
        QTRY_VERIFY(logind.released());
    }

    void lateRepliesDoNotResurrectTheSession()
    {
        AppState &state = makeState();
        // Sign-ins answered after the user signed out: neither an acceptance nor a refusal shows.
        QSignalSpy replies(&m_service, &TestService::replySent);
        for (Reply late : {Reply::json(200, q("{'access_token':'late','refresh_token':'late-ref'}")),
                           Reply::json(401, q("{'error':'invalid_grant','error_description':'Wrong password.'}"))}) {
            // Leaves time for the sign-out below to come before the answer.
            late.delayMs = 300;
            m_service.enqueue("POST", authenticatePath, late);
            state.setUsername(u"ada"_s);
            state.setPassword(u"pw"_s);
            // Counted afresh in each round, so the wait below is for this round's reply and not
            // the one before.
            const qsizetype before = replies.size();
            state.signIn();
            state.signOut();
            // Without waiting until the reply has really gone out, the checks would pass simply
            // because nothing had arrived yet.
            QTRY_COMPARE_WITH_TIMEOUT(replies.size(), before + 1, 10000);
            QTest::qWait(100); // the reply reaches the client
            QCOMPARE(state.phase(), AppPhase::signedOut());
            QCOMPARE(KeychainStore::readString(KeychainStore::Account::access), std::optional<QString>());
        }

        // A pairing reply answered after the request was cancelled.
        KeychainStore::writeString(KeychainStore::Account::access, u"acc"_s);
        // Carries an ID and status 200, so only the cancellation can keep 77 from being stored.
        Reply slowRegister = Reply::json(200, q("{'id':77,'status':'pending'}"));
        slowRegister.delayMs = 300;
        m_service.enqueue("POST", registerPath, slowRegister);
        state.raiseRequest();
        state.cancelRequest();
        // Two sign-in replies and this one for the registration make three.
        QTRY_COMPARE_WITH_TIMEOUT(replies.size(), 3, 10000);
        QTest::qWait(100);
        // Cancelling leads back to ready, not to signed out, since the access token is still
        // stored.
        QCOMPARE(state.phase(), AppPhase::readyToRequest());
        QCOMPARE(AppState::registeredDeviceID(), std::optional<qint64>());
        QVERIFY(!state.relayClient()->wantsConnection());
        // The late reply must not open a relay connection either, not even a brief one that
        // wantsConnection() would no longer show.
        QVERIFY(m_relay->connections().isEmpty());
    }
};

// Runs on a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(AppStateTest)
#include "tst_appstate.moc"
