// The panel in the window as it opens, 1000 by 600, on every screen: the screen shows whole,
// without a scroll bar, the footer at the bottom with its padding (the dashboard's on the window's
// edge). Where the column is too tall for the panel, the spacers and then the gaps give way; where
// it fits, it is laid out untouched. About 12 seconds on a virtual display.
#include "ViewTest.h"
#include "WindowDriver.h"
#include "models/ModelDownloadState.h"
#include "relay/RelayTypes.h"
#include "session/AppPhase.h"

#include <QtTest>

using namespace Qt::Literals::StringLiterals;
using Phase = AppPhase::Case;
using Download = ModelDownloadState::Case;

namespace
{

// The window's content over a stand-in state, built with its phase, message and downloads, so
// the screen is the first one drawn.
constexpr QByteArrayView splash = R"(
    import QtQuick
    import Quorvinex.Ui
    import Quorvinex.StandIns
    Item {
        id: root
        property int phase: AppPhase.SignedOut
        property string message: ""
        property int baseState: ModelDownloadState.Idle
        property int eyeState: ModelDownloadState.Idle
        property string baseMessage: ""
        property bool modelsReady: false
        property int activeModel: RelayTypes.None
        property date lastIncomingAt
        property string queryError: ""
        property QtObject appState: StandInAppState {
            phaseKind: root.phase
            phaseMessage: root.message
            modelsReady: root.modelsReady
            username: "ada@example.com"
            relayClient: QtObject {
                property int state: RelayTypes.Connected
                property int activeModel: root.activeModel
                property date lastIncomingAt: root.lastIncomingAt
                property int totalRequestsHandled: 1234567
                property var lastQueryError: root.queryError === "" ? null
                    : { message: root.queryError, occurredAt: new Date(Date.now() - 180000) }
            }
            baseModelDownload: StandInDownload {
                stateKind: root.baseState
                stateMessage: root.baseMessage
                bytesDownloaded: 400000000
                totalBytes: 3200000000
            }
            eyeModelDownload: StandInDownload {
                kind: ModelKinds.Eye
                stateKind: root.eyeState
                bytesDownloaded: 905000000
                totalBytes: 1810000000
            }
        }
        SplashView { anchors.fill: parent; appState: root.appState }
    })";

// The longest failure text the program writes itself (two lines in the form); a service's own
// text can be longer, and one of three lines still fits.
const QString longestOwnFailure = u"The service address must start with https://. Nothing was sent."_s;
const QString serviceFailure =
    u"The e-mail address or the password is not right. Check both, or reset the password in the phone app, and try again."_s;

constexpr QSize defaultSize{1000, 600};
constexpr QSize minimumSize{900, 560};
constexpr qreal footerPadding = 20;

QRectF sceneRect(const QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

struct Screen {
    Phase phase = Phase::SignedOut;
    QString message;
    Download base = Download::Idle;
    Download eye = Download::Idle;
    QString baseMessage;
};

// The dashboard: a request running for `runningFor` seconds (none when negative), and the last
// failed query's message.
struct Dashboard {
    int runningFor = -1;
    QString queryError;
};

std::unique_ptr<QQuickView> show(const Screen &screen, QSize size, const Dashboard *dashboard = nullptr)
{
    QVariantMap properties{{u"phase"_s, int(screen.phase)},
                           {u"message"_s, screen.message},
                           {u"baseState"_s, int(screen.base)},
                           {u"eyeState"_s, int(screen.eye)},
                           {u"baseMessage"_s, screen.baseMessage}};
    if (dashboard) {
        properties.insert(u"modelsReady"_s, true);
        properties.insert(u"queryError"_s, dashboard->queryError);
        if (dashboard->runningFor >= 0) {
            properties.insert(u"activeModel"_s, int(ActiveModel::Base));
            properties.insert(u"lastIncomingAt"_s, QDateTime::currentDateTime().addSecs(-dashboard->runningFor));
        }
    }
    auto view = ViewTest::show(splash, size, properties);
    if (view && !QQuickTest::qWaitForPolish(view.get()))
        return nullptr;
    return view;
}

} // namespace

Q_DECLARE_METATYPE(Screen)
Q_DECLARE_METATYPE(Dashboard)

class PanelFitTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        ViewTest::failOnWarnings();
    }

    void fits_data()
    {
        QTest::addColumn<Screen>("screen");
        QTest::addColumn<QSize>("size");
        const Screen approved{Phase::Approved, {}, Download::Idle, Download::Idle, {}};
        const QString noSpace =
            u"Could not save quorvinex-base.gguf: There is not enough free disk space. Free some space and try again."_s;
        QTest::addRow("sign-in") << Screen{} << defaultSize;
        QTest::addRow("signing in") << Screen{Phase::Authenticating} << defaultSize;
        QTest::addRow("sign-in, one-line failure") << Screen{Phase::AuthFailed, u"Authentication failed."_s} << defaultSize;
        QTest::addRow("sign-in, longest own failure") << Screen{Phase::AuthFailed, longestOwnFailure} << defaultSize;
        QTest::addRow("sign-in, three-line failure") << Screen{Phase::AuthFailed, serviceFailure} << defaultSize;
        QTest::addRow("pairing") << Screen{Phase::ReadyToRequest} << defaultSize;
        QTest::addRow("requesting") << Screen{Phase::Requesting} << defaultSize;
        QTest::addRow("pairing, failure") << Screen{Phase::RequestFailed, u"Couldn't reach the server. Check your connection."_s}
                                          << defaultSize;
        QTest::addRow("waiting") << Screen{Phase::PendingApproval} << defaultSize;
        QTest::addRow("approved") << approved << defaultSize;
        QTest::addRow("approved, downloading") << Screen{Phase::Approved, {}, Download::Completed, Download::Downloading, {}}
                                               << defaultSize;
        QTest::addRow("approved, failed and paused")
            << Screen{Phase::Approved, {}, Download::Failed, Download::Paused, noSpace} << defaultSize;
        // The smallest window still shows these whole; a failure line there scrolls (smallWindowScrolls).
        QTest::addRow("sign-in, smallest window") << Screen{} << minimumSize;
        QTest::addRow("waiting, smallest window") << Screen{Phase::PendingApproval} << minimumSize;
        QTest::addRow("approved, smallest window") << approved << minimumSize;
    }

    // Whole, without scrolling: the footer at the panel's bottom with its padding below it,
    // "Contact Us" in the window, and the screen's content clear of the bar and of the footer.
    void fits()
    {
        QFETCH(Screen, screen);
        QFETCH(QSize, size);
        auto view = show(screen, size);
        QVERIFY(view);
        WindowDriver driver(view.get());
        QQuickItem *column = driver.byName(u"singleColumn"_s);
        if (column) {
            QCOMPARE_LE(column->property("contentHeight").toReal(), column->height());
            QVERIFY(!column->property("interactive").toBool());
        } else {
            QVERIFY(driver.byName(u"twoColumns"_s));
        }

        const QRectF panel = sceneRect(driver.byName(u"arrangement"_s));
        QCOMPARE(panel.bottom(), qreal(size.height()));
        const QRectF footer = sceneRect(driver.byName(u"panelFooter"_s));
        QCOMPARE(footer.bottom() + footerPadding, panel.bottom());
        const QRectF contactUs = sceneRect(driver.byName(u"contactUs"_s));
        QVERIFY(QRectF(QPointF(0, 0), size).contains(contactUs));

        const QRectF content = sceneRect(driver.byName(u"phaseContent"_s));
        QCOMPARE_GE(content.top(), panel.top());
        QCOMPARE_LE(content.bottom(), footer.top());
        if (QQuickItem *logo = driver.byName(u"panelLogo"_s))
            QCOMPARE_GE(sceneRect(logo).top(), panel.top());
    }

    void dashboardFits_data()
    {
        QTest::addColumn<Dashboard>("dashboard");
        QTest::addColumn<QSize>("size");
        for (const QSize size : {defaultSize, minimumSize}) {
            const QByteArray at = size == defaultSize ? "default size" : "smallest window";
            QTest::addRow("idle, %s", at.data()) << Dashboard{} << size;
            QTest::addRow("running, %s", at.data()) << Dashboard{65} << size;
            QTest::addRow("error line, %s", at.data()) << Dashboard{-1, u"The vision model is not loaded."_s} << size;
        }
    }

    // The header, the models and the footer at their natural heights, 16 apart, the middle row
    // taking what is left; the footer whole in the window, its texts' whole lines included.
    void dashboardFits()
    {
        QFETCH(Dashboard, dashboard);
        QFETCH(QSize, size);
        const Screen approved{Phase::Approved, {}, Download::Completed, Download::Completed, {}};
        auto view = show(approved, size, &dashboard);
        QVERIFY(view);
        WindowDriver driver(view.get());
        QVERIFY(driver.byName(u"dashboard"_s));
        QCOMPARE(driver.byName(u"errorLine"_s) != nullptr, !dashboard.queryError.isEmpty());
        QCOMPARE(driver.byText(u"in progress"_s) != nullptr, dashboard.runningFor >= 0);

        const QRectF window(QPointF(0, 0), size);
        QCOMPARE(sceneRect(driver.byName(u"arrangement"_s)).bottom(), window.bottom());
        QList<QRectF> sections;
        for (const QString &name : {u"dashboardHeader"_s, u"modelsSection"_s, u"middleRow"_s, u"dashboardFooter"_s}) {
            QQuickItem *section = driver.byName(name);
            QVERIFY2(section, qPrintable(name));
            if (name != u"middleRow"_s)
                QCOMPARE(section->height(), section->implicitHeight());
            sections.append(sceneRect(section));
        }
        // To the layout's rounding of each place to a whole point.
        for (qsizetype i = 1; i < sections.size(); ++i)
            QVERIFY2(std::abs(sections[i].top() - sections[i - 1].bottom() - 16) <= 1, qPrintable(QString::number(i)));
        QCOMPARE_LE(sections.last().bottom(), window.bottom());
        QCOMPARE_GE(sections.last().bottom(), window.bottom() - 1);

        // Every text of the footer with its whole line, and the last request's ring in its card.
        QStringList texts{u"handledCount"_s, u"privacyPolicy"_s, u"termsOfService"_s};
        if (!dashboard.queryError.isEmpty())
            texts.append(u"errorLine"_s);
        for (const QString &name : texts) {
            QQuickItem *text = driver.byName(name);
            QVERIFY2(text, qPrintable(name));
            const QRectF line = text->mapRectToScene(QRectF(0, 0, text->width(), text->implicitHeight()));
            QVERIFY2(window.contains(line) && line.height() <= text->height(), qPrintable(name));
        }
        auto *contactUs = driver.byName(u"contactUs"_s)->property("contentItem").value<QQuickItem *>();
        QVERIFY(window.contains(contactUs->mapRectToScene(QRectF(0, 0, contactUs->width(), contactUs->implicitHeight()))));
        QVERIFY(sceneRect(driver.byName(u"lastRequest"_s)).contains(sceneRect(driver.byName(u"ringBlock"_s))));
    }

    // With room to spare the column is laid out as drawn: gaps of 22, the spacers sharing the rest
    // equally, the block in the middle. At the window's first size the sign-in form needs only the
    // spacers' minimum; a failure line also takes from the gaps, alike.
    void whatGives()
    {
        // By name whether drawn or not: a spacer given no height counts as not shown to a person.
        const auto gapsAndSpacers = [](const QQuickView &view) {
            QQuickItem *column = ViewTest::find(view, u"singleColumnLayout"_s);
            QQuickItem *top = ViewTest::find(view, u"topSpacer"_s);
            QQuickItem *bottom = ViewTest::find(view, u"bottomSpacer"_s);
            if (!column || !top || !bottom)
                return std::tuple{-1.0, -1.0, -1.0};
            return std::tuple{column->property("spacing").toReal(), top->height(), bottom->height()};
        };

        auto tall = show(Screen{}, {1000, 800});
        QVERIFY(tall);
        auto [gap, top, bottom] = gapsAndSpacers(*tall);
        QCOMPARE(gap, 22.0);
        QCOMPARE_GT(top, 12.0);
        QVERIFY(std::abs(top - bottom) <= 1);

        auto signIn = show(Screen{}, defaultSize);
        QVERIFY(signIn);
        std::tie(gap, top, bottom) = gapsAndSpacers(*signIn);
        QCOMPARE(gap, 22.0);
        QCOMPARE_LT(top, 12.0);
        QVERIFY(std::abs(top - bottom) <= 1);

        auto failed = show(Screen{Phase::AuthFailed, longestOwnFailure}, defaultSize);
        QVERIFY(failed);
        std::tie(gap, top, bottom) = gapsAndSpacers(*failed);
        QCOMPARE_LT(gap, 22.0);
        QCOMPARE_GE(gap, 12.0);
        QCOMPARE_LE(top, 1.0);
        QCOMPARE_LE(bottom, 1.0);
    }
};

QTEST_MAIN(PanelFitTest)
#include "tst_panelfit.moc"
