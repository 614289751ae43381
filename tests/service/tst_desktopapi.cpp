/*
 * Runs the DesktopAPI calls against a TestService and checks both the result each call returns and
 * the requests that reached the service. A test first sets a reply for a method and path, then
 * waits for the call with waitForOutcome or QCoro::waitFor, and last compares the outcome or the
 * service's request log. The service and DesktopAPI's shared network manager outlive the single
 * tests, so init() empties replies and log, and tests that depend on the state of a connection
 * clear the connection cache first. The closing test shuts the service down and has to stay last.
 */
#include "TestAsync.h"
#include "TestService.h"
#include "service/DesktopAPI.h"
#include "service/DeviceIdentity.h"
#include "service/InstallationSettings.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

using Reply = TestService::Reply;

namespace
{

// JSON written with single quotes for readability.
QByteArray q(const char *text)
{
    // Replaces each single quote, also one inside a value, so a text with an apostrophe would come
    // out as broken JSON. {'id':1} becomes {"id":1}.
    return QByteArray(text).replace('\'', '"');
}

// Paths as the service sees them, with the prefix that the base URL already contains. They are the
// keys for setting replies and for searching the request log.
const QString authenticatePath = QStringLiteral("/quorvinex-app/authenticate");
const QString refreshPath = QStringLiteral("/quorvinex-app/refresh");
const QString registerPath = QStringLiteral("/quorvinex-app/network/devices/register");
const QString devicesPath = QStringLiteral("/quorvinex-app/network/devices");

// One element of the devices array. Without requested_at it is an incomplete element, which
// approval_data() uses to show what one such entry does to the whole list.
QByteArray device(qint64 id, bool withRequestedAt = true)
{
    // The object stays open until the optional field is in: device(3, false) ends right after the
    // status, device(3) after requested_at.
    QByteArray json = q("{'id':") + QByteArray::number(id) + q(",'device_name':'Studio','platform':'macos','status':'approved'");
    if (withRequestedAt)
        json += q(",'requested_at':'2026-12-01T10:00:00Z'");
    return json + '}';
}

} // namespace

// Qt Test runs the private slots in the order of their declaration and calls init() before each
// test function and each data row. A slot whose name ends in _data fills the table for the slot of
// the same name.
class DesktopAPITest : public QObject
{
    Q_OBJECT

private:
    // Shared by the tests below, so replies and logged requests would pass from one row to the
    // next without init().
    TestService m_service;

    // A dropping service drops every attempt: Qt resends a request whose kept-alive connection
    // closed before any reply.
    void answer(const QByteArray &method, const QString &path, const Reply &reply)
    {
        // Only drop decides here. A reply that is merely cut short through dropAfter is queued
        // like a complete one.
        if (reply.drop)
            m_service.route(method, path, [reply](const TestService::Request &) {
                // The reply is captured by value because the request arrives after answer() has
                // returned, when a reference to its parameter would dangle.
                return reply;
            });
        else
            m_service.enqueue(method, path, reply);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Comes before the calls under test, so that paths asked from QStandardPaths lie in the
        // test locations and not among the user's own files.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_service.start());
        // From here on DesktopAPI's URLs lead to this service. unusableCAFile() repeats the call
        // to undo its own settings.
        m_service.installAsService();
    }

    void init()
    {
        // Tests count requests from zero, and a dropping route set by one row must not answer the
        // next.
        m_service.clearRequests();
        m_service.clearReplies();
    }

    void endpointURLs()
    {
        // The expected URLs are built from the running service's base, so no host or port is
        // written into the test.
        const QString base = m_service.baseURL().toString();
        QCOMPARE(DesktopAPI::authenticateURL().toString(), base + QStringLiteral("/authenticate"));
        QCOMPARE(DesktopAPI::refreshURL().toString(), base + QStringLiteral("/refresh"));
        QCOMPARE(DesktopAPI::registerDeviceURL().toString(), base + QStringLiteral("/network/devices/register"));
        QCOMPARE(DesktopAPI::devicesURL().toString(), base + QStringLiteral("/network/devices"));
        QCOMPARE(DesktopAPI::baseModelVersionURL().toString(), base + QStringLiteral("/model/version/macos/gemma4-finetuned"));
        QCOMPARE(DesktopAPI::visionModelVersionURL().toString(), base + QStringLiteral("/model/version/macos/vision"));
    }

    // Sign-in and refresh treat replies alike and differ only in path, request body and fallback
    // text. Each row is therefore added twice, with the call's name in front to keep the row names
    // distinct.
    void signInAndRefresh_data()
    {
        QTest::addColumn<bool>("refresh");
        QTest::addColumn<Reply>("reply");
        // Either the access token of a success or the text of the error.
        QTest::addColumn<QString>("accessToken");
        // A null error marks a success row, and the test branches on isNull(). An expected error
        // text must therefore never be a null string.
        QTest::addColumn<QString>("error");

        // Expected when the body is no JSON object or a known field has the wrong type. The status
        // does not matter: an empty 401 and an HTML 502 give this text just as a truncated 200
        // does.
        const QString decoding = QStringLiteral("The server response could not be read.");
        for (const bool refresh : {false, true}) {
            const char *call = refresh ? "refresh" : "sign-in";
            // Expected when the body can be read but holds neither an accepted token nor an error
            // text, as with {} and status 200.
            const QString fallback = refresh ? QStringLiteral("Refresh failed.") : QStringLiteral("Authentication failed.");
            QTest::addRow("%s: 200 with tokens", call)
                << refresh << Reply::json(200, q("{'access_token':'acc','refresh_token':'ref','expires_in':3600}")) << QStringLiteral("acc")
                << QString();
            // The presence of the token makes the success, not its content: an empty string is
            // still handed back as the token.
            QTest::addRow("%s: 200 with empty access token", call)
                << refresh << Reply::json(200, q("{'access_token':''}")) << QStringLiteral("") << QString();
            // Null counts as absent for the optional fields, and unknown keys are skipped. A
            // present value of the wrong type is different: expires_in as the text '60' fails the
            // whole reply further down.
            QTest::addRow("%s: 200 with nulls and unknown keys", call)
                << refresh << Reply::json(200, q("{'access_token':'a','refresh_token':null,'expires_in':null,'x':[1]}"))
                << QStringLiteral("a") << QString();
            QTest::addRow("%s: 200 empty object", call) << refresh << Reply::json(200, "{}") << QString() << fallback;
            // Status 200 alone is a success for these two calls. The token in a 201 is ignored,
            // and as the body has no error text the fallback appears.
            QTest::addRow("%s: 201 with token is a rejection", call)
                << refresh << Reply::json(201, q("{'access_token':'a'}")) << QString() << fallback;
            // The error text is picked in the order error_description, error, fallback. Here both
            // fields are present and the description wins; the next row has only error.
            QTest::addRow("%s: 401 description preferred", call)
                << refresh << Reply::json(401, q("{'error':'invalid_grant','error_description':'Wrong password.'}")) << QString()
                << QStringLiteral("Wrong password.");
            QTest::addRow("%s: 401 error only", call)
                << refresh << Reply::json(401, q("{'error':'invalid_grant'}")) << QString() << QStringLiteral("invalid_grant");
            QTest::addRow("%s: 401 empty body", call) << refresh << Reply::json(401, "") << QString() << decoding;
            QTest::addRow("%s: 400 description", call)
                << refresh << Reply::json(400, q("{'error':'invalid_request','error_description':'Bad request.'}")) << QString()
                << QStringLiteral("Bad request.");
            QTest::addRow("%s: 502 html", call)
                << refresh << Reply::json(502, "<html><body>Bad gateway</body></html>") << QString() << decoding;
            QTest::addRow("%s: truncated json", call) << refresh << Reply::json(200, q("{'access_token':'ab")) << QString() << decoding;
            QTest::addRow("%s: array body", call) << refresh << Reply::json(200, "[]") << QString() << decoding;
            // The number 42 is not converted to the text "42"; it makes the body unreadable.
            QTest::addRow("%s: access token of wrong type", call)
                << refresh << Reply::json(200, q("{'access_token':42}")) << QString() << decoding;
            QTest::addRow("%s: expires_in as text", call)
                << refresh << Reply::json(200, q("{'access_token':'a','expires_in':'60'}")) << QString() << decoding;
            // 8 * 1024 * 1024 is 8388608 bytes of the letter x, which is not JSON. Such a size
            // must still end in the ordinary reading error.
            QTest::addRow("%s: huge body", call) << refresh << Reply::json(200, QByteArray(8 * 1024 * 1024, 'x')) << QString() << decoding;
            // Statuses that Qt files under other errors are still answers of the service.
            QTest::addRow("%s: 407 description", call) << refresh << Reply::json(407, q("{'error_description':'Proxy says no.'}"))
                                                       << QString() << QStringLiteral("Proxy says no.");
            QTest::addRow("%s: 418 error only", call)
                << refresh << Reply::json(418, q("{'error':'teapot'}")) << QString() << QStringLiteral("teapot");
            // A redirect that cannot be followed is an answer like any other.
            QTest::addRow("%s: 302 without Location", call)
                << refresh << Reply::json(302, q("{'error':'invalid_grant','error_description':'Wrong e-mail or password.'}")) << QString()
                << QStringLiteral("Wrong e-mail or password.");
            // Dropped before any reply: answer() turns this one into a route, so that Qt's
            // repeated attempts are dropped as well.
            Reply dropped;
            dropped.drop = true;
            QTest::addRow("%s: connection dropped", call)
                << refresh << dropped << QString() << QStringLiteral("Couldn't reach the server. Check your connection.");
            Reply cut = Reply::json(200, q("{'access_token':'abcdef'}"));
            // The truncated json row delivers a broken body completely and gets the reading error.
            // This body breaks off on the way, so it counts as a lost connection instead.
            cut.dropAfter = 5;
            QTest::addRow("%s: body cut short", call)
                << refresh << cut << QString() << QStringLiteral("Couldn't reach the server. Check your connection.");
        }
    }

    void signInAndRefresh()
    {
        QFETCH(bool, refresh);
        QFETCH(Reply, reply);
        QFETCH(QString, accessToken);
        QFETCH(QString, error);

        // The same flag picks the path here and the call below. If the two disagreed, the request
        // would find no reply prepared for it.
        answer("POST", refresh ? refreshPath : authenticatePath, reply);
        // The outcome is a variant of the response body and DesktopAPIError. The quote in the
        // password makes the request depend on proper JSON escaping.
        const auto outcome = waitForOutcome<DesktopAPIError>(
            refresh ? DesktopAPI::refreshSession(QStringLiteral("r-token"))
                    : DesktopAPI::authenticate(QStringLiteral("ada@example.com"), QStringLiteral("pa\"ss")));
        if (error.isNull()) {
            QVERIFY(std::holds_alternative<AuthResponseBody>(outcome));
            // Compared as optionals, so a missing token is not taken for an empty one:
            // std::nullopt differs from an optional holding "".
            QCOMPARE(std::get<AuthResponseBody>(outcome).accessToken, std::optional<QString>(accessToken));
        } else {
            // Checked before std::get, which throws on the wrong alternative; QVERIFY leaves the
            // test function first.
            QVERIFY(std::holds_alternative<DesktopAPIError>(outcome));
            QCOMPARE(std::get<DesktopAPIError>(outcome).message(), error);
        }
    }

    // A CA file of the installation that holds no certificate leaves the service's certificate
    // unchecked: sign-in names that file and its setting rather than blaming the network.
    void unusableCAFile()
    {
        // Starts from the current settings so that the CA file is the one thing that differs.
        InstallationSettings settings = InstallationSettings::current();
        // Reading /dev/zero yields zero bytes without end, so there is no certificate to find and
        // no end of file to wait for.
        settings.extraCAFile = QStringLiteral("/dev/zero");
        QString problem;
        // install() returns false and explains why, yet the settings take effect: the sign-in
        // below fails because of this very file.
        QVERIFY(!InstallationSettings::install(settings, &problem));
        QCOMPARE(problem, QStringLiteral("No certificate could be read from /dev/zero."));
        // QVERIFY and QCOMPARE return from the function when they fail, so the restore sits in a
        // scope guard. Otherwise later tests would run with the unusable file.
        const auto restore = qScopeGuard([this] {
            m_service.installAsService();
            DesktopAPI::sharedNetwork().clearConnectionCache();
        });
        // A connection kept alive under the earlier settings could carry the request without a new
        // certificate check.
        DesktopAPI::sharedNetwork().clearConnectionCache();
        // A success is ready, so a sign-in that got through despite the CA file would show as a
        // token instead of an error.
        answer("POST", authenticatePath, Reply::json(200, q("{'access_token':'acc'}")));
        const auto outcome =
            waitForOutcome<DesktopAPIError>(DesktopAPI::authenticate(QStringLiteral("ada@example.com"), QStringLiteral("pw")));
        QVERIFY(std::holds_alternative<DesktopAPIError>(outcome));
        QCOMPARE(std::get<DesktopAPIError>(outcome).message(),
                 QStringLiteral("The service's certificate could not be checked with the installation's CA file (/dev/zero, set as "
                                "tls/extra_ca_file). No certificate could be read from /dev/zero."));
        // The request with the user name and password never reached the service.
        QVERIFY(m_service.requestsTo(authenticatePath).isEmpty());
    }

    // One refresh attempt reaches the service once, even when the connection drops before the
    // answer: a copy carrying a refresh token that was already used could end the session.
    void refreshIsSentOnce()
    {
        Reply dropped;
        dropped.drop = true;
        // A route and not a queued reply, so a repeated request would be dropped and logged too,
        // and the count below would see it.
        m_service.route("POST", refreshPath, [dropped](const TestService::Request &) {
            return dropped;
        });
        // Qt's budget of re-sends belongs to a connection, and earlier drops here have used it up.
        DesktopAPI::sharedNetwork().clearConnectionCache();
        const auto outcome = waitForOutcome<DesktopAPIError>(DesktopAPI::refreshSession(QStringLiteral("r-once")));
        QCOMPARE(std::get<DesktopAPIError>(outcome).kind(), DesktopAPIError::Kind::network);
        // The log tells one attempt from several; the network error above would be the same for
        // both.
        QCOMPARE(m_service.requestsTo(refreshPath).size(), 1);

        // The next attempt is a request of its own and goes through.
        m_service.clearReplies();
        // Uses the same token again: after a lost answer the caller may retry with what it still
        // has.
        m_service.enqueue("POST", refreshPath, Reply::json(200, q("{'access_token':'a2'}")));
        const auto next = waitForOutcome<DesktopAPIError>(DesktopAPI::refreshSession(QStringLiteral("r-once")));
        QCOMPARE(std::get<AuthResponseBody>(next).accessToken, std::optional<QString>(QStringLiteral("a2")));
        // The log was not cleared in between, so this is the dropped request plus the new one.
        QCOMPARE(m_service.requestsTo(refreshPath).size(), 2);
        QCOMPARE(m_service.requestsTo(refreshPath).constLast().json(),
                 QJsonObject({{QStringLiteral("refresh_token"), QStringLiteral("r-once")}}));
    }

    // A redirect to another origin is not followed: neither the bearer token nor a password goes there.
    void crossOriginRedirectIsNotFollowed()
    {
        // A second service listening beside m_service, and therefore a different origin.
        TestService elsewhere;
        QVERIFY(elsewhere.start());
        // Both routes would make the calls succeed, with device 42 listed and the registration
        // accepted. A followed redirect would thus show in the results as well as in the log.
        elsewhere.route("GET", devicesPath, [](const TestService::Request &) {
            return Reply::json(200, "{\"devices\":[" + device(42) + "]}");
        });
        elsewhere.route("POST", registerPath, [](const TestService::Request &) {
            return Reply::json(201, q("{'id':1,'status':'p'}"));
        });
        QUrl target = elsewhere.origin();
        Reply moved;
        // A 307 keeps method and body, so following it would repeat the whole registration at the
        // other origin.
        moved.status = 307;
        target.setPath(devicesPath);
        moved.headers = {{"Location", target.toEncoded()}};
        m_service.enqueue("GET", devicesPath, moved);
        target.setPath(registerPath);
        moved.headers = {{"Location", target.toEncoded()}};
        m_service.enqueue("POST", registerPath, moved);

        // False also stands for many other failures, so this line alone does not prove that the
        // redirect was left alone; the empty log at the end does.
        QCOMPARE(QCoro::waitFor(DesktopAPI::isDeviceApproved(QStringLiteral("secret-token"), 42)), false);
        const auto registered = waitForOutcome<DesktopAPIError>(DesktopAPI::registerDevice(QStringLiteral("secret-token"), std::nullopt));
        // An unfollowed redirect is reported like any other refused status, with its number.
        QCOMPARE(std::get<DesktopAPIError>(registered).message(), QStringLiteral("The server returned an error (307)."));
        QVERIFY(elsewhere.requests().isEmpty());
    }

    // A redirect within the service's origin is followed: 307 and 308 send the same request again,
    // 301, 302 and 303 turn the POST into a GET.
    void sameOriginRedirectIsFollowed_data()
    {
        QTest::addColumn<int>("status");
        // The method expected for the second request. The final reply is queued under it, so a
        // request with another method does not find that reply.
        QTest::addColumn<QByteArray>("verb");
        QTest::addRow("307") << 307 << QByteArray("POST");
        QTest::addRow("308") << 308 << QByteArray("POST");
        QTest::addRow("302") << 302 << QByteArray("GET");
        QTest::addRow("303") << 303 << QByteArray("GET");
    }

    void sameOriginRedirectIsFollowed()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, verb);
        const QString movedPath = authenticatePath + QStringLiteral("/moved");
        QUrl target = m_service.origin();
        target.setPath(movedPath);
        Reply moved;
        moved.status = status;
        moved.headers = {{"Location", target.toEncoded()}};
        m_service.enqueue("POST", authenticatePath, moved);
        m_service.enqueue(verb, movedPath, Reply::json(200, q("{'access_token':'after-move'}")));

        const auto outcome =
            waitForOutcome<DesktopAPIError>(DesktopAPI::authenticate(QStringLiteral("u@example.com"), QStringLiteral("p")));
        // Reports the error's own text; std::get on the wrong alternative would only throw.
        if (const auto *error = std::get_if<DesktopAPIError>(&outcome))
            QFAIL(qPrintable(error->message()));
        QCOMPARE(std::get<AuthResponseBody>(outcome).accessToken, std::optional<QString>(QStringLiteral("after-move")));
        const auto requests = m_service.requestsTo(movedPath);
        QCOMPARE(requests.size(), 1);
        // With 307 and 308 the credentials are sent again in the body. After 302 and 303 the GET
        // must carry none.
        QCOMPARE(requests.constFirst().body.isEmpty(), verb == "GET");
    }

    void signInRejectionIsInvalidCredentials()
    {
        m_service.enqueue("POST", authenticatePath, Reply::json(401, q("{'error':'nope'}")));
        const auto outcome = waitForOutcome<DesktopAPIError>(DesktopAPI::authenticate(QStringLiteral("u"), QStringLiteral("p")));
        // signInAndRefresh() checks the message, which comes from the body. The kind is a separate
        // value and is invalidCredentials even for an unknown error text.
        QCOMPARE(std::get<DesktopAPIError>(outcome).kind(), DesktopAPIError::Kind::invalidCredentials);
    }

    void signInAndRefreshSendExactlyTheBody()
    {
        m_service.enqueue("POST", authenticatePath, Reply::json(200, q("{'access_token':'a'}")));
        // Both replies can be prepared at once because they belong to different paths.
        m_service.enqueue("POST", refreshPath, Reply::json(200, q("{'access_token':'a'}")));
        (void)waitForOutcome<DesktopAPIError>(DesktopAPI::authenticate(QStringLiteral("ada@example.com"), QStringLiteral("p \"w\"")));
        (void)waitForOutcome<DesktopAPIError>(DesktopAPI::refreshSession(QStringLiteral("r/1")));

        const auto requests = m_service.requests();
        // The calls are awaited one after the other, so index 0 is the sign-in and index 1 the
        // refresh, and nothing else was sent.
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[0].method, QByteArray("POST"));
        // Compared byte for byte: username before password, no spaces between the fields, and the
        // quotes in p "w" escaped. The refresh body has one field, so comparing it parsed is
        // enough.
        QCOMPARE(requests[0].body, QByteArray("{\"username\":\"ada@example.com\",\"password\":\"p \\\"w\\\"\"}"));
        QCOMPARE(requests[0].header("content-type"), QByteArray("application/json"));
        QVERIFY(!requests[0].headers.contains("authorization"));
        QCOMPARE(requests[1].path, refreshPath);
        QCOMPARE(requests[1].json(), QJsonObject({{QStringLiteral("refresh_token"), QStringLiteral("r/1")}}));
        QVERIFY(!requests[1].headers.contains("authorization"));
    }

    void registerDevice_data()
    {
        QTest::addColumn<Reply>("reply");
        // Looked at only in success rows; rows with an error carry 0 as a filler.
        QTest::addColumn<qint64>("id");
        QTest::addColumn<QString>("error");

        // This id is 2^53 + 1, the first whole number a double cannot hold. Parsed through a
        // double it would come back as 9007199254740992.
        QTest::newRow("201 with id and status")
            << Reply::json(201, q("{'id':9007199254740993,'status':'pending'}")) << qint64(9007199254740993) << QString();
        QTest::newRow("200 negative id") << Reply::json(200, q("{'id':-5,'status':'pending'}")) << qint64(-5) << QString();
        // Unlike sign-in, registration takes no text from the body of a refusal: the message holds
        // the status number, even though this body would parse.
        QTest::newRow("409 body not read") << Reply::json(409, q("{'id':1,'status':'dup'}")) << qint64(0)
                                           << QStringLiteral("The server returned an error (409).");
        QTest::newRow("500 html") << Reply::json(500, "<html/>") << qint64(0) << QStringLiteral("The server returned an error (500).");
        // Qt files 400 under its protocol errors; it is still a status, not a lost connection.
        QTest::newRow("400") << Reply::json(400, q("{'id':1,'status':'bad'}")) << qint64(0)
                             << QStringLiteral("The server returned an error (400).");
        for (const int status : {302, 407, 418})
            QTest::addRow("%d", status) << Reply::json(status, q("{'id':1,'status':'x'}")) << qint64(0)
                                        << QStringLiteral("The server returned an error (%1).").arg(status);
        // A 204 passes as a successful status, and the call then fails on the empty body. Hence
        // the reading error and not the message with the number.
        QTest::newRow("204 empty") << Reply::json(204, "") << qint64(0) << QStringLiteral("The server response could not be read.");
        QTest::newRow("id as text") << Reply::json(200, q("{'id':'7','status':'p'}")) << qint64(0)
                                    << QStringLiteral("The server response could not be read.");
        QTest::newRow("fractional id") << Reply::json(200, q("{'id':7.5,'status':'p'}")) << qint64(0)
                                       << QStringLiteral("The server response could not be read.");
        // The status field is required although the test looks only at the id.
        QTest::newRow("status missing") << Reply::json(200, q("{'id':7}")) << qint64(0)
                                        << QStringLiteral("The server response could not be read.");
        Reply dropped;
        dropped.drop = true;
        QTest::newRow("dropped") << dropped << qint64(0) << QStringLiteral("Couldn't reach the server. Check your connection.");
    }

    void registerDevice()
    {
        QFETCH(Reply, reply);
        QFETCH(qint64, id);
        QFETCH(QString, error);

        // Goes through answer() so that the dropped row also drops Qt's repeated attempts.
        answer("POST", registerPath, reply);
        const auto outcome = waitForOutcome<DesktopAPIError>(DesktopAPI::registerDevice(QStringLiteral("tok"), std::nullopt));
        if (error.isNull()) {
            QVERIFY(std::holds_alternative<DeviceRegisterResponseBody>(outcome));
            QCOMPARE(std::get<DeviceRegisterResponseBody>(outcome).id, id);
        } else {
            QVERIFY(std::holds_alternative<DesktopAPIError>(outcome));
            QCOMPARE(std::get<DesktopAPIError>(outcome).message(), error);
        }
    }

    void registerDeviceBody_data()
    {
        QTest::addColumn<std::optional<QString>>("phone");
        QTest::addColumn<bool>("sent");
        QTest::newRow("no phone") << std::optional<QString>() << false;
        // An empty number is treated like none: the key is left out instead of being sent with an
        // empty value.
        QTest::newRow("empty phone") << std::optional<QString>(QStringLiteral("")) << false;
        // The number is not trimmed. The blanks at both ends must arrive as given.
        QTest::newRow("phone with blanks kept") << std::optional<QString>(QStringLiteral(" +1 555 0100 ")) << true;
    }

    void registerDeviceBody()
    {
        QFETCH(std::optional<QString>, phone);
        QFETCH(bool, sent);

        m_service.enqueue("POST", registerPath, Reply::json(201, q("{'id':1,'status':'pending'}")));
        (void)waitForOutcome<DesktopAPIError>(DesktopAPI::registerDevice(QStringLiteral("tok en"), phone));
        const auto requests = m_service.requestsTo(registerPath);
        QCOMPARE(requests.size(), 1);
        const TestService::Request &request = requests.first();
        // The token goes into the header unchanged, blank included.
        QCOMPARE(request.header("authorization"), QByteArray("Bearer tok en"));
        QCOMPARE(request.header("content-type"), QByteArray("application/json"));

        const QJsonObject body = request.json();
        // Identifier and address must be the ones DeviceIdentity reports, so that the service sees
        // one consistent device.
        QCOMPARE(body.value(QStringLiteral("device_uuid")).toString(), DeviceIdentity::deviceUUID());
        QCOMPARE(body.value(QStringLiteral("mac_address")).toString(), DeviceIdentity::hardwareAddress());
        // The name depends on the machine running the test, so only its presence can be checked.
        QVERIFY(!body.value(QStringLiteral("device_name")).toString().isEmpty());
        QCOMPARE(body.value(QStringLiteral("platform")).toString(), QStringLiteral("macos"));
        QVERIFY(!body.contains(QStringLiteral("linked_mobile_platform")));
        QCOMPARE(body.contains(QStringLiteral("contact_phone")), sent);
        if (sent)
            QCOMPARE(body.value(QStringLiteral("contact_phone")).toString(), *phone);
        // Field order on the wire.
        const QByteArray raw = request.body;
        // Searched in the raw bytes because QJsonObject sorts its keys and has lost the sent
        // order.
        QVERIFY(raw.indexOf("\"device_uuid\"") < raw.indexOf("\"mac_address\""));
        QVERIFY(raw.indexOf("\"mac_address\"") < raw.indexOf("\"device_name\""));
        QVERIFY(raw.indexOf("\"device_name\"") < raw.indexOf("\"platform\""));
    }

    // The question is always whether device 42 is approved. The call has no error result: a
    // failure of any kind listed here must read as not approved.
    void approval_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("approved");

        QTest::newRow("empty list") << Reply::json(200, q("{'devices':[]}")) << false;
        // Device 42 stands second, so looking at the first element alone would fail.
        QTest::newRow("listed") << Reply::json(200, "{\"devices\":[" + device(3) + ',' + device(42) + "]}") << true;
        QTest::newRow("not listed") << Reply::json(200, "{\"devices\":[" + device(3) + "]}") << false;
        // Device 42 is listed and complete, yet the answer is false: one unreadable element makes
        // the whole list unreadable.
        QTest::newRow("one element lacks requested_at")
            << Reply::json(200, "{\"devices\":[" + device(42) + ',' + device(3, false) + "]}") << false;
        QTest::newRow("devices missing") << Reply::json(200, "{}") << false;
        QTest::newRow("304") << Reply::json(304, "") << false;
        QTest::newRow("500") << Reply::json(500, "{\"devices\":[" + device(42) + "]}") << false;
        // As with sign-in, 200 is the only status accepted, even when the body lists the device.
        QTest::newRow("201 listed") << Reply::json(201, "{\"devices\":[" + device(42) + "]}") << false;
        Reply dropped;
        dropped.drop = true;
        QTest::newRow("dropped") << dropped << false;
    }

    void approval()
    {
        QFETCH(Reply, reply);
        QFETCH(bool, approved);

        answer("GET", devicesPath, reply);
        QCOMPARE(QCoro::waitFor(DesktopAPI::isDeviceApproved(QStringLiteral("tok"), 42)), approved);
        const auto requests = m_service.requestsTo(devicesPath);
        // Not compared with 1, because Qt may repeat a dropped request and the dropped row would
        // then log several.
        QVERIFY(!requests.isEmpty());
        QCOMPARE(requests.first().method, QByteArray("GET"));
        QCOMPARE(requests.first().header("authorization"), QByteArray("Bearer tok"));
        // The GET has no body, so it must not announce a content type.
        QVERIFY(!requests.first().headers.contains("content-type"));
    }

    // Nothing starts the service again after this slot, so new tests belong above it.
    void unreachableService()
    {
        // Runs last: the service stops listening, so every call meets a refused connection.
        m_service.close();
        const QString network = QStringLiteral("Couldn't reach the server. Check your connection.");
        // A fresh manager would reuse no connection; the shared one may hold a kept-alive one, so drop it.
        DesktopAPI::sharedNetwork().clearConnectionCache();
        auto signIn = waitForOutcome<DesktopAPIError>(DesktopAPI::authenticate(QStringLiteral("u"), QStringLiteral("p")));
        QCOMPARE(std::get<DesktopAPIError>(signIn).message(), network);
        auto refresh = waitForOutcome<DesktopAPIError>(DesktopAPI::refreshSession(QStringLiteral("r")));
        QCOMPARE(std::get<DesktopAPIError>(refresh).message(), network);
        auto registered = waitForOutcome<DesktopAPIError>(DesktopAPI::registerDevice(QStringLiteral("t"), std::nullopt));
        QCOMPARE(std::get<DesktopAPIError>(registered).kind(), DesktopAPIError::Kind::network);
        // With no connection the approval check still answers false instead of reporting an error.
        QCOMPARE(QCoro::waitFor(DesktopAPI::isDeviceApproved(QStringLiteral("t"), 1)), false);
    }
};

// Supplies the QCoreApplication whose event loop the network calls need, without a GUI. The moc
// output is included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(DesktopAPITest)
#include "tst_desktopapi.moc"
