// The sign-in and pairing panel: which screen shows for which phase, when its controls act, and
// the whole road through the real window against the local service, with the phone approving
// and asking.
#include "HeadlessRoad.h"
#include "TestService.h"
#include "ViewTest.h"
#include "WindowDriver.h"
#include "app/AppWindow.h"
#include "engines/text/MacMLXEngine.h"
#include "service/ComputerName.h"
#include "session/AppState.h"
#include "ui/panels/PanelRules.h"

#include <QtTest>

using namespace Qt::Literals::StringLiterals;
using Phase = AppPhase::Case;
using Arrangement = PanelRules::Arrangement;
using Content = PanelRules::Content;

namespace
{

// The panel over a stand-in of the root state whose phase and fields the test sets.
constexpr QByteArrayView standInPanel = R"(
    import QtQuick
    import Quorvinex.Ui
    import Quorvinex.StandIns
    Item {
        id: root
        property QtObject appState: StandInAppState {}
        AuthPanelView { anchors.fill: parent; appState: root.appState }
    })";

// The window's content over the stand-in, title bar included, with both fields filled.
constexpr QByteArrayView standInWindow = R"(
    import QtQuick
    import Quorvinex.Ui
    import Quorvinex.StandIns
    Item {
        id: root
        property QtObject appState: StandInAppState { username: "ada@example.com"; password: "secret" }
        SplashView { anchors.fill: parent; appState: root.appState }
    })";

QObject *standIn(const QQuickView &view)
{
    return view.rootObject()->property("appState").value<QObject *>();
}

} // namespace

class AuthPanelTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(u"QuorvinexTest"_s);
        QCoreApplication::setApplicationName(u"tst_authpanel"_s);
    }

    void init()
    {
        ViewTest::failOnWarnings();
    }

    void screenChoice_data()
    {
        QTest::addColumn<Phase>("phase");
        QTest::addColumn<bool>("modelsReady");
        QTest::addColumn<Arrangement>("arrangement");
        QTest::addColumn<Content>("content");
        QTest::addRow("signed out") << Phase::SignedOut << false << Arrangement::SingleColumn << Content::SignIn;
        QTest::addRow("authenticating") << Phase::Authenticating << true << Arrangement::SingleColumn << Content::SignIn;
        QTest::addRow("auth failed") << Phase::AuthFailed << false << Arrangement::SingleColumn << Content::SignIn;
        QTest::addRow("ready to request") << Phase::ReadyToRequest << false << Arrangement::TwoColumn << Content::Pairing;
        QTest::addRow("requesting") << Phase::Requesting << true << Arrangement::TwoColumn << Content::Pairing;
        QTest::addRow("request failed") << Phase::RequestFailed << false << Arrangement::TwoColumn << Content::Pairing;
        QTest::addRow("pending approval") << Phase::PendingApproval << true << Arrangement::TwoColumn << Content::Waiting;
        QTest::addRow("approved, a model missing") << Phase::Approved << false << Arrangement::SingleColumn << Content::Approved;
        QTest::addRow("approved, both models") << Phase::Approved << true << Arrangement::Dashboard << Content::Approved;
    }

    // The rules, and the screen a real window shows for them.
    void screenChoice()
    {
        QFETCH(Phase, phase);
        QFETCH(bool, modelsReady);
        QFETCH(Arrangement, arrangement);
        QFETCH(Content, content);
        QCOMPARE(PanelRules::arrangement(phase, modelsReady), arrangement);
        QCOMPARE(PanelRules::content(phase), content);
        if (content == Content::Approved)
            return; // the approved screen and the dashboard show real objects: the road test

        auto view = ViewTest::show(standInPanel, {1000, 556});
        QVERIFY(view);
        standIn(*view)->setProperty("phaseKind", int(phase));
        standIn(*view)->setProperty("phaseMessage", u"Something went wrong."_s);
        WindowDriver driver(view.get());
        const bool twoColumns = arrangement == Arrangement::TwoColumn;
        QCOMPARE(driver.byName(u"twoColumns"_s) != nullptr, twoColumns);
        QCOMPARE(driver.byName(u"singleColumn"_s) != nullptr, !twoColumns);
        // Logo and badge only in the single column; the phone illustration only beside the pairing forms.
        QCOMPARE(driver.byName(u"panelLogo"_s) != nullptr, !twoColumns);
        QCOMPARE(driver.byName(u"pairingIllustration"_s) != nullptr, twoColumns);
        const char *shown = content == Content::SignIn ? "signInButton"
            : content == Content::Pairing              ? "raiseRequestButton"
                                                       : "cancelRequestButton";
        QVERIFY2(driver.byName(QString::fromLatin1(shown)), shown);
        QCOMPARE(driver.byName(u"signInError"_s) != nullptr, phase == Phase::AuthFailed);
        QCOMPARE(driver.byName(u"pairingError"_s) != nullptr, phase == Phase::RequestFailed);
    }

    void signInRule_data()
    {
        QTest::addColumn<Phase>("phase");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("enabled");
        QTest::addRow("both filled") << Phase::SignedOut << u"ada@example.com"_s << u"secret"_s << true;
        QTest::addRow("a space counts") << Phase::SignedOut << u" "_s << u" "_s << true;
        QTest::addRow("no e-mail") << Phase::SignedOut << QString() << u"secret"_s << false;
        QTest::addRow("no password") << Phase::AuthFailed << u"ada@example.com"_s << QString() << false;
        QTest::addRow("signing in") << Phase::Authenticating << u"ada@example.com"_s << u"secret"_s << false;
        QTest::addRow("after a failure") << Phase::AuthFailed << u"ada@example.com"_s << u"secret"_s << true;
    }

    // The button follows the rule, and a real click acts only when it is enabled.
    void signInRule()
    {
        QFETCH(Phase, phase);
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(bool, enabled);
        QCOMPARE(PanelRules::canSignIn(phase, username, password), enabled);

        auto view = ViewTest::show(standInPanel, {1000, 556});
        QVERIFY(view);
        QObject *state = standIn(*view);
        state->setProperty("phaseKind", int(phase));
        state->setProperty("username", username);
        state->setProperty("password", password);
        WindowDriver driver(view.get());
        QQuickItem *button = driver.byName(u"signInButton"_s);
        QVERIFY(button);
        QCOMPARE(button->isEnabled(), enabled);
        driver.click(button);
        QCOMPARE(state->property("signIns").toInt(), enabled ? 1 : 0);
        QCOMPARE(driver.byText(u"Signing in…"_s) != nullptr, phase == Phase::Authenticating);
        QCOMPARE(driver.byName(u"emailField"_s)->isEnabled(), phase != Phase::Authenticating);
    }

    // Typing writes the fields into the state; Return in the password field signs in even while
    // the button is disabled (the operation guards itself); Return in the e-mail field does nothing.
    void typingAndReturn()
    {
        auto view = ViewTest::show(standInPanel, {1000, 556});
        QVERIFY(view);
        QObject *state = standIn(*view);
        WindowDriver driver(view.get());
        QVERIFY(driver.type(driver.byName(u"passwordField"_s), u"pw"_s));
        QCOMPARE(state->property("password").toString(), u"pw"_s);
        QTest::keyClick(view.get(), Qt::Key_Return);
        QCOMPARE(state->property("signIns").toInt(), 1);
        QVERIFY(driver.type(driver.byName(u"emailField"_s), u"ada"_s));
        QCOMPARE(state->property("username").toString(), u"ada"_s);
        QTest::keyClick(view.get(), Qt::Key_Return);
        QCOMPARE(state->property("signIns").toInt(), 1);
        // A value changed elsewhere shows in the field at once.
        state->setProperty("password", QString());
        QCOMPARE(driver.byName(u"passwordField"_s)->property("text").toString(), QString());
    }

    // Raising is refused only while a request is under way; an empty phone number is fine.
    void pairingAndCancel()
    {
        auto view = ViewTest::show(standInPanel, {1000, 556});
        QVERIFY(view);
        QObject *state = standIn(*view);
        WindowDriver driver(view.get());
        state->setProperty("phaseKind", int(Phase::ReadyToRequest));
        QVERIFY(driver.click(driver.byName(u"raiseRequestButton"_s)));
        QCOMPARE(state->property("requests").toInt(), 1);
        state->setProperty("phaseKind", int(Phase::Requesting));
        QVERIFY(!driver.byName(u"raiseRequestButton"_s)->isEnabled());
        QVERIFY(driver.byText(u"Requesting…"_s));
        QVERIFY(!driver.byName(u"phoneField"_s)->isEnabled());
        QQuickItem *illustration = driver.byName(u"pairingIllustration"_s);
        state->setProperty("phaseKind", int(Phase::PendingApproval));
        // The illustration keeps running across the change from the form to the waiting screen.
        QCOMPARE(driver.byName(u"pairingIllustration"_s), illustration);
        QQuickItem *instruction = driver.byName(u"waitingInstruction"_s);
        QVERIFY(instruction);
        QVERIFY(instruction->property("text").toString().endsWith(u"("_s + ComputerName::instance().displayName() + u")."_s));
        QVERIFY(driver.click(driver.byName(u"cancelRequestButton"_s)));
        QCOMPARE(state->property("cancels").toInt(), 1);
    }

    void tabOrder_data()
    {
        QTest::addColumn<Phase>("phase");
        QTest::addColumn<bool>("modelsReady");
        QTest::addColumn<QStringList>("order");
        const QStringList footer{u"poweredBy"_s, u"contactUs"_s};
        QTest::addRow("sign-in") << Phase::SignedOut << false
                                 << QStringList{u"emailField"_s, u"passwordField"_s, u"signInButton"_s} + footer;
        QTest::addRow("pairing") << Phase::ReadyToRequest << false
                                 << QStringList{u"signOutButton"_s, u"phoneField"_s, u"raiseRequestButton"_s} + footer;
        QTest::addRow("waiting") << Phase::PendingApproval << false << QStringList{u"signOutButton"_s, u"cancelRequestButton"_s} + footer;
        QTest::addRow("approved") << Phase::Approved << false
                                  << QStringList{u"signOutButton"_s, u"downloadButton"_s, u"downloadButton"_s} + footer;
        QTest::addRow("dashboard") << Phase::Approved << true << QStringList{u"signOutButton"_s, u"contactUs"_s};
    }

    // Tab walks every field and button of the screen in reading order and comes round again;
    // Shift+Tab walks back. The window opens with nothing focused.
    void tabOrder()
    {
        QFETCH(Phase, phase);
        QFETCH(bool, modelsReady);
        QFETCH(QStringList, order);
        auto view = ViewTest::show(standInWindow, {1000, 600});
        QVERIFY(view);
        standIn(*view)->setProperty("phaseKind", int(phase));
        standIn(*view)->setProperty("modelsReady", modelsReady);
        view->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(view.get()));
        QVERIFY(QQuickTest::qWaitForPolish(view.get()));
        const auto focused = [&] {
            return view->activeFocusItem() ? view->activeFocusItem()->objectName() : QString();
        };
        QStringList forward;
        for (qsizetype i = 0; i <= order.size(); ++i) {
            QTest::keyClick(view.get(), Qt::Key_Tab);
            forward.append(focused());
        }
        QCOMPARE(forward, order + QStringList{order.first()});
        QStringList backward;
        for (qsizetype i = 0; i < order.size(); ++i) {
            QTest::keyClick(view.get(), Qt::Key_Backtab, Qt::ShiftModifier);
            backward.prepend(focused());
        }
        QCOMPARE(backward, order);
    }

    void keyPress_data()
    {
        QTest::addColumn<Phase>("phase");
        QTest::addColumn<QString>("button");
        QTest::addColumn<Qt::Key>("key");
        QTest::addColumn<QString>("calls");
        for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return}) {
            const char *keyName = key == Qt::Key_Space ? "Space" : "Return";
            QTest::addRow("Sign In, %s", keyName) << Phase::SignedOut << u"signInButton"_s << key << u"signIns"_s;
            QTest::addRow("Raise Request, %s", keyName) << Phase::ReadyToRequest << u"raiseRequestButton"_s << key << u"requests"_s;
            QTest::addRow("Cancel Request, %s", keyName) << Phase::PendingApproval << u"cancelRequestButton"_s << key << u"cancels"_s;
            QTest::addRow("Sign Out, %s", keyName) << Phase::Approved << u"signOutButton"_s << key << u"signOuts"_s;
            QTest::addRow("Download, %s", keyName) << Phase::Approved << u"downloadButton"_s << key << u"starts"_s;
        }
    }

    // A button reached with Tab shows a ring in the accent around it, and Space or Return presses it.
    void keyPress()
    {
        QFETCH(Phase, phase);
        QFETCH(QString, button);
        QFETCH(Qt::Key, key);
        QFETCH(QString, calls);
        auto view = ViewTest::show(standInWindow, {1000, 600});
        QVERIFY(view);
        QObject *state = standIn(*view);
        state->setProperty("phaseKind", int(phase));
        view->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(view.get()));
        QVERIFY(QQuickTest::qWaitForPolish(view.get()));
        QQuickItem *target = ViewTest::find(*view, button);
        QVERIFY(target);
        // Just left of the button, where the ring runs (a text button's edge falls between pixels).
        const QPoint beside = target->mapToScene(QPointF(0, target->height() / 2)).toPoint();
        const QColor accent(0x8B, 0x5C, 0xF6);
        const auto ringShows = [&] {
            const QImage frame = ViewTest::grab(*view);
            for (int dx = -5; dx <= -1; ++dx)
                if (ViewTest::near(frame.pixelColor(beside + QPoint(dx, 0)), accent, 40))
                    return true;
            return false;
        };
        QVERIFY(!ringShows());
        for (int i = 0; i < 8 && view->activeFocusItem() != target; ++i)
            QTest::keyClick(view.get(), Qt::Key_Tab);
        QCOMPARE(view->activeFocusItem(), target);
        QTRY_VERIFY(ringShows());

        QTest::keyClick(view.get(), key);
        QObject *counter = calls == u"starts"_s ? state->property("baseModelDownload").value<QObject *>() : state;
        QCOMPARE(counter->property(qPrintable(calls)).toInt(), 1);
    }

    // A window too short for the single column scrolls it, footer included.
    void smallWindowScrolls()
    {
        auto view = ViewTest::show(standInPanel, {900, 300});
        QVERIFY(view);
        WindowDriver driver(view.get());
        QQuickItem *column = driver.byName(u"singleColumn"_s);
        QVERIFY(column);
        QVERIFY(column->property("contentHeight").toReal() > column->height());
        QVERIFY(column->property("interactive").toBool());
    }

    // The whole road in the real window: typed sign-in, the pairing request, the phone's approval,
    // both downloads from their pills, the dashboard, and a chat that shows on it.
    void roadThroughTheWindow()
    {
        // The models share the processor with the renderer: animations resting keep the answer quick.
        qputenv("QUORVINEX_REDUCE_MOTION", "1");
        HeadlessRoad::prepareProcess(u"tst_authpanel"_s);
        TestService service;
        QVERIFY(service.start());
        AppWindow appWindow(HeadlessRoad::fastTiming());
        HeadlessRoad road(service, &appWindow.state());
        QVERIFY(appWindow.window());
        appWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(appWindow.window()));
        AppState &state = appWindow.state();
        WindowDriver driver(appWindow.window());

        QVERIFY(driver.type(driver.byName(u"emailField"_s), u"ada@example.com"_s));
        QVERIFY(driver.type(driver.byName(u"passwordField"_s), u"secret"_s));
        QVERIFY(driver.click(driver.byName(u"signInButton"_s)));
        QTRY_COMPARE(state.phase(), AppPhase::readyToRequest());
        QVERIFY(driver.byName(u"signOutButton"_s));
        QVERIFY(driver.click(driver.byName(u"raiseRequestButton"_s)));
        QTRY_COMPARE(state.phase(), AppPhase::pendingApproval());
        QVERIFY(driver.byName(u"waitingInstruction"_s));
        ROAD_STEP(road.approveFromPhone());
        QVERIFY(driver.byName(u"basePill"_s));

        for (const QString &pillName : {u"basePill"_s, u"eyePill"_s})
            QVERIFY(driver.click(driver.byText(u"Download"_s, driver.byName(pillName))));
        // The last download to finish switches to the dashboard at once: no pill is left.
        QTRY_VERIFY_WITH_TIMEOUT(state.modelsReady(), 60000);
        QTRY_VERIFY(driver.byName(u"dashboard"_s));
        QVERIFY(!driver.byName(u"basePill"_s));
        QTRY_VERIFY_WITH_TIMEOUT(MacMLXEngine::shared().loadState().is(ModelLoadState::Case::Ready), modelWaitMs);
        QTRY_VERIFY(driver.byText(u"0 handled this session"_s));

        // While the chat runs, the Base card is at work and the ring sweeps.
        bool sawWork = false;
        connect(state.relayClient(), &NetworkRelayClient::activeModelChanged, this, [&] {
            if (state.relayClient()->activeModel() == ActiveModel::Base)
                sawWork = driver.byText(u"Working…"_s) != nullptr && driver.byText(u"in progress"_s) != nullptr;
        });
        ROAD_STEP(road.askChat(u"chat-1"_s));
        QVERIFY(sawWork);
        QTRY_VERIFY(driver.byText(u"1 handled this session"_s));

        // "Sign Out" in the title bar ends the session and brings back the sign-in form.
        QVERIFY(driver.click(driver.byName(u"signOutButton"_s)));
        QCOMPARE(state.phase(), AppPhase::signedOut());
        QTRY_VERIFY(driver.byName(u"signInButton"_s));
        QVERIFY(!driver.byName(u"signOutButton"_s));
        HeadlessRoad::cleanUpProcess();
    }
};

QTEST_MAIN(AuthPanelTest)
#include "tst_authpanel.moc"
