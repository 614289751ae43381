// The application's window and executable: size limits, the title bar per phase, one copy per
// user (a second start raises the first and exits; a crashed first copy does not block), and the
// desktop entry, metainfo and Debian package.
#include "ChildProcess.h"
#include "ViewTest.h"
#include "WindowDriver.h"
#include "app/AppWindow.h"
#include "service/KeychainStore.h"
#include "session/AppState.h"
#include "ui/panels/PanelRules.h"

#include <QLibraryInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using Phase = AppPhase::Case;

namespace
{

constexpr QByteArrayView standInSplash = R"(
    import QtQuick
    import Quorvinex.Ui
    import Quorvinex.StandIns
    Item {
        id: root
        property QtObject appState: StandInAppState {}
        SplashView { anchors.fill: parent; appState: root.appState }
    })";

// The application, started as a user would, with its own application id and a service that
// answers nothing (the window needs none to show).
class Application : public ChildProcess
{
public:
    explicit Application(const QString &applicationID, const QString &platform = u"xcb"_s)
        : ChildProcess(environment(applicationID, platform))
    {
    }

    void start()
    {
        ChildProcess::start(QStringLiteral(QUORVINEX_DESKTOP_EXECUTABLE));
    }

private:
    static QProcessEnvironment environment(const QString &applicationID, const QString &platform)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"QUORVINEX_APPLICATION_ID"_s, applicationID);
        environment.insert(u"QUORVINEX_SERVICE_BASE_URL"_s, u"https://127.0.0.1:9/quorvinex-app"_s);
        environment.insert(u"QT_QPA_PLATFORM"_s, platform);
        // Headless, as these platforms run: no display to reach.
        if (platform != u"xcb"_s)
            environment.remove(u"DISPLAY"_s);
        environment.insert(u"QT_LOGGING_RULES"_s, u"quorvinex.app.debug=true"_s);
        return environment;
    }
};

QString socketPath(const QString &applicationID)
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + u'/' + applicationID + u".instance"_s;
}

} // namespace

class WindowTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(u"QuorvinexTest"_s);
        QCoreApplication::setApplicationName(u"tst_window"_s);
    }

    void init()
    {
        ViewTest::failOnWarnings();
    }

    // The window opens at 1000 x 600 and cannot be made smaller than 900 x 560.
    void windowSize()
    {
        QSettings().remove(AppState::registeredDeviceIDKey);
        KeychainStore::writeString(KeychainStore::Account::access, std::nullopt);
        AppWindow appWindow;
        QQuickWindow *window = appWindow.window();
        QVERIFY(window);
        appWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(window->size(), QSize(1000, 600));
        QCOMPARE(window->minimumSize(), QSize(900, 560));
        QCOMPARE(window->maximumSize(), QSize((1 << 24) - 1, (1 << 24) - 1)); // no upper limit
        QVERIFY(window->flags().testFlag(Qt::FramelessWindowHint));
        window->resize(700, 400);
        QTRY_COMPARE(window->size(), QSize(900, 560));
        window->resize(1400, 900);
        QTRY_COMPARE(window->size(), QSize(1400, 900));
        QSignalSpy frames(window, &QQuickWindow::frameSwapped);
        QVERIFY(frames.wait());
        // The page colour fills the top left corner; the glows sit low in the window.
        const QImage frame = window->grabWindow();
        QVERIFY(ViewTest::near(frame.pixelColor(3, 3), QColor(0x08, 0x08, 0x0F), 4));
        QVERIFY(frame.pixelColor(700, 880).blue() > 0x0F + 8);
    }

    void titleBar_data()
    {
        QTest::addColumn<Phase>("phase");
        QTest::addColumn<bool>("accountControls");
        QTest::addRow("auth failed") << Phase::AuthFailed << false;
        QTest::addRow("request failed") << Phase::RequestFailed << true;
        QTest::addRow("signed out") << Phase::SignedOut << false;
        QTest::addRow("authenticating") << Phase::Authenticating << false;
        QTest::addRow("ready to request") << Phase::ReadyToRequest << true;
        QTest::addRow("requesting") << Phase::Requesting << true;
        QTest::addRow("pending approval") << Phase::PendingApproval << true;
    }

    // Logo and "Sign Out" come and go together, and "Sign Out" signs out.
    void titleBar()
    {
        QFETCH(Phase, phase);
        QFETCH(bool, accountControls);
        QCOMPARE(PanelRules::showsAccountControls(phase), accountControls);
        auto view = ViewTest::show(standInSplash, {1000, 600});
        QVERIFY(view);
        QObject *state = view->rootObject()->property("appState").value<QObject *>();
        state->setProperty("phaseKind", int(phase));
        WindowDriver driver(view.get());
        QVERIFY(driver.byText(u"Quorvinex - Your Private AI Vault"_s));
        QCOMPARE(driver.byName(u"titleLogo"_s) != nullptr, accountControls);
        QQuickItem *signOut = driver.byName(u"signOutButton"_s);
        QCOMPARE(signOut != nullptr, accountControls);
        if (!signOut)
            return;
        // 15 below the top, 16 in from the right edge.
        const QRectF place = signOut->mapRectToScene(QRectF(0, 0, signOut->width(), signOut->height()));
        QCOMPARE(place.top(), 15.0);
        QCOMPARE(place.right(), 1000.0 - 16.0);
        QVERIFY(driver.click(signOut));
        QCOMPARE(state->property("signOuts").toInt(), 1);
    }

    // A second start raises the first window and exits at once with status 0; after the first
    // copy is killed, its socket left behind does not stop the next start.
    void singleInstance()
    {
        const QString id = u"com.quorvinex.desktop.test%1"_s.arg(QCoreApplication::applicationPid());
        Application first(id);
        first.start();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socketPath(id)), 20000);

        Application second(id);
        second.start();
        QVERIFY(second.process().waitForFinished(60000));
        QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.process().exitCode(), 0);
        QVERIFY(second.output().contains(u"already running"_s));
        // The first copy reads the request once its window is up: seconds on a busy machine.
        QTRY_VERIFY_WITH_TIMEOUT(first.output().contains(u"brought it to the front"_s), 60000);
        QCOMPARE(first.process().state(), QProcess::Running);

        ::kill(pid_t(first.process().processId()), SIGKILL);
        QVERIFY(first.process().waitForFinished(5000));
        QVERIFY(QFile::exists(socketPath(id)));

        Application next(id);
        next.start();
        QVERIFY(next.process().waitForStarted());
        // It comes up and stays, and is itself the copy a later start hands over to.
        QVERIFY(!next.process().waitForFinished(3000));
        Application later(id);
        later.start();
        QVERIFY(later.process().waitForFinished(60000));
        QCOMPARE(later.process().exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(next.output().contains(u"brought it to the front"_s), 60000);
        next.process().terminate();
        QVERIFY(next.process().waitForFinished(60000));
    }

    // Twenty copies started at the same moment: exactly one stays.
    void simultaneousStarts()
    {
        const QString id = u"com.quorvinex.desktop.race%1"_s.arg(QCoreApplication::applicationPid());
        std::vector<std::unique_ptr<Application>> copies;
        for (int i = 0; i < 20; ++i) {
            copies.push_back(std::make_unique<Application>(id));
            copies.back()->start();
        }
        const auto running = [&] {
            return std::count_if(copies.begin(), copies.end(), [](const auto &copy) {
                return copy->process().state() != QProcess::NotRunning;
            });
        };
        QTRY_COMPARE_WITH_TIMEOUT(running(), 1, 120000);
        // Each later copy asked the first, which came to the front for every one of them, however
        // long its own start took.
        Application *first = nullptr;
        for (const auto &copy : copies) {
            if (copy->process().state() != QProcess::NotRunning) {
                first = copy.get();
                continue;
            }
            QCOMPARE(copy->process().exitCode(), 0);
            QVERIFY2(
                copy->output().contains(u"already running; asked that copy to come to the front, and it brought its window to the front"_s),
                qPrintable(copy->output()));
            QVERIFY2(!copy->output().contains(u"quorvinex.app:"_s), qPrintable(copy->output()));
        }
        QVERIFY(first);
        QTRY_COMPARE_WITH_TIMEOUT(first->output().count(u"another start asked for this window; brought it to the front"_s), 19, 60000);
        // It stays: it is the copy that every other start handed over to.
        QVERIFY(!QTest::qWaitFor(
            [&] {
                return running() == 0;
            },
            2000));
        for (const auto &copy : copies) {
            copy->process().terminate();
            QVERIFY(copy->process().state() == QProcess::NotRunning || copy->process().waitForFinished(60000));
        }
    }

    // A copy that holds the lock, takes the request to come to the front and ends the connection
    // without an answer still counts as the running one: the new start exits, and says that no
    // answer came. A listener without the lock is no running copy: the new start takes its place.
    void runningCopyThatDoesNotAnswer()
    {
        const QString id = u"com.quorvinex.desktop.silent%1"_s.arg(QCoreApplication::applicationPid());
        QLocalServer silent;
        QVERIFY(silent.listen(socketPath(id)));
        const QString lockPath = QFileInfo(socketPath(id)).path() + u'/' + id + u".lock"_s;
        const int lock = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0);
        QList<QLocalSocket *> taken;
        connect(&silent, &QLocalServer::newConnection, &silent, [&] {
            while (QLocalSocket *socket = silent.nextPendingConnection()) {
                taken.append(socket);
                connect(socket, &QLocalSocket::readyRead, socket, [socket] {
                    if (socket->canReadLine())
                        socket->disconnectFromServer();
                });
            }
        });

        Application second(id);
        second.start();
        QVERIFY(QTest::qWaitFor(
            [&] {
                return second.process().state() == QProcess::NotRunning;
            },
            20000));
        QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.process().exitCode(), 0);
        QCOMPARE(taken.size(), 1);
        QVERIFY2(second.output().contains(
                     u"quorvinex.app: The running copy ended the connection without confirming the request to come to the front"_s),
                 qPrintable(second.output()));
        QVERIFY(second.output().contains(u"already running; asked that copy to come to the front, but it has not confirmed that it did"_s));

        ::close(lock);
        Application next(id);
        next.start();
        QVERIFY(next.process().waitForStarted());
        QVERIFY(!next.process().waitForFinished(3000));
        QCOMPARE(taken.size(), 1);
        next.process().terminate();
        QVERIFY(next.process().waitForFinished(60000));
    }

    // The program runs on each platform plugin of this Qt that needs no device of its own: it
    // draws its first frame and ends cleanly when asked to (SIGTERM, as at the session's end).
    void platforms_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addRow("xcb") << u"xcb"_s;
        QTest::addRow("offscreen") << u"offscreen"_s;
        QTest::addRow("minimal") << u"minimal"_s;
        // Port 0: a free one, beside other tests.
        if (QFile::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath) + u"/platforms/libqvnc.so"_s))
            QTest::addRow("vnc") << u"vnc:port=0"_s;
    }

    void platforms()
    {
        QFETCH(QString, platform);
        Application application(u"com.quorvinex.desktop.platform%1"_s.arg(QCoreApplication::applicationPid()), platform);
        application.start();
        QVERIFY(QTest::qWaitFor(
            [&] {
                return application.output().contains(u"The window drew its first frame"_s)
                    || application.process().state() == QProcess::NotRunning;
            },
            120000));
        QVERIFY2(application.process().state() == QProcess::Running, qPrintable(application.output()));
        application.process().terminate();
        QVERIFY(application.process().waitForFinished(60000));
        QVERIFY2(application.process().exitStatus() == QProcess::NormalExit && application.process().exitCode() == 0,
                 qPrintable(application.output()));
    }

    // Without an application id there is no check: two copies run side by side.
    void noApplicationID()
    {
        Application first({});
        Application second({});
        first.start();
        second.start();
        QVERIFY(first.process().waitForStarted() && second.process().waitForStarted());
        QVERIFY(!second.process().waitForFinished(3000));
        QCOMPARE(first.process().state(), QProcess::Running);
        first.process().terminate();
        second.process().terminate();
        QVERIFY(first.process().waitForFinished(60000) && second.process().waitForFinished(60000));
    }
};

QTEST_MAIN(WindowTest)
#include "tst_window.moc"
