/*
 * Points the settings at a local listener that speaks plain http and checks that the client's
 * calls stop before the network. The one test goes through sign-in, refresh, registration, the
 * approval check and a model download, compares the refusal each can report, and asks the listener
 * at the end whether anything arrived.
 */
#include "TestAsync.h"
#include "TestPlainListener.h"
#include "models/ModelDownloadManager.h"
#include "service/DesktopAPI.h"
#include "service/InstallationSettings.h"
#include "service/KeychainStore.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

// An installation whose service address is plain http: the password and the tokens would cross
// the network readable by anyone, so nothing is sent there at all.
class PlainHttpServiceTest : public QObject
{
    Q_OBJECT

private:
    TestPlainListener m_listener;
    QTemporaryDir m_dataHome;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dataHome.isValid());
        // Set before the download manager is made, so that a data folder found through this
        // variable is the temporary one.
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dataHome.path()));
        QVERIFY(m_listener.start());
        InstallationSettings settings;
        QUrl base = m_listener.origin();
        base.setPath(u"/quorvinex-app"_s);
        settings.serviceBaseURL = base;
        settings.relayPathSegment = u"relay"_s;
        InstallationSettings::install(settings);
    }

    void nothingIsSent()
    {
        const QString refused = u"The service address must start with https://. Nothing was sent."_s;
        const auto signIn = waitForOutcome<DesktopAPIError>(DesktopAPI::authenticate(u"ada@example.com"_s, u"password"_s));
        QCOMPARE(std::get<DesktopAPIError>(signIn).message(), refused);
        const auto refresh = waitForOutcome<DesktopAPIError>(DesktopAPI::refreshSession(u"refresh-token"_s));
        QCOMPARE(std::get<DesktopAPIError>(refresh).message(), refused);
        const auto registered = waitForOutcome<DesktopAPIError>(DesktopAPI::registerDevice(u"access-token"_s, std::nullopt));
        QCOMPARE(std::get<DesktopAPIError>(registered).message(), refused);
        // This call answers with a bool and has no place for a message, so the refusal shows as
        // not approved.
        QCOMPARE(QCoro::waitFor(DesktopAPI::isDeviceApproved(u"access-token"_s, 1)), false);

        // With a token in place, the download's failure below cannot come from a missing sign-in.
        // Reading it back shows whether there is a secret service to hold it.
        KeychainStore::writeString(KeychainStore::Account::access, u"access-token"_s);
        if (KeychainStore::readString(KeychainStore::Account::access) != u"access-token"_s)
            QSKIP("No secret service: run inside scripts/session.");
        ModelDownloadManager manager(ModelKind::Base);
        manager.startDownload();
        QTRY_VERIFY(manager.state().is(ModelDownloadState::Case::Failed));
        QCOMPARE(manager.state().message(), refused);
        KeychainStore::writeString(KeychainStore::Account::access, std::nullopt);

        QCOMPARE(m_listener.received(), QByteArray());
        // Stricter than the empty byte count: a connection opened and closed without a word would
        // be caught here.
        QCOMPARE(m_listener.connections(), 0);
    }
};

QTEST_GUILESS_MAIN(PlainHttpServiceTest)
#include "tst_plainhttpservice.moc"
