#include "ViewTest.h"
#include "ui/dashboard/DashboardFormat.h"
#include "ui/theme/HexColor.h"

#include <QFontMetricsF>
#include <QtTest>

using namespace Qt::Literals::StringLiterals;

namespace
{

// The dashboard on stand-ins with the members it reads.
constexpr QByteArrayView dashboardView = R"(
    import QtQuick
    import Quorvinex.Ui
    Item {
        property alias relay: relayStandIn
        property alias metrics: metricsStandIn
        property alias engine: engineStandIn
        property alias visionEngine: visionStandIn
        QtObject {
            id: relayStandIn
            property int state: RelayTypes.Connected
            property int activeModel: RelayTypes.None
            property date lastIncomingAt
            property double totalRequestsHandled: 0
            property var lastQueryError: null
        }
        QtObject {
            id: metricsStandIn
            property double cpuUsage: 0
            property double gpuMemoryPressure: 0
        }
        QtObject { id: engineStandIn; property int loadStateKind: ModelLoadState.Ready }
        QtObject { id: visionStandIn; property int loadStateKind: ModelLoadState.Ready }
        DashboardStrip {
            objectName: "dashboard"
            anchors.fill: parent
            relay: relayStandIn
            metrics: metricsStandIn
            engine: engineStandIn
            visionEngine: visionStandIn
            tickInterval: 40
        }
    })";

// Shared by showDashboard() and activeOnArrival(), so the pixel offsets used on grabbed frames
// meet the same layout in both.
constexpr QSize dashboardSize{1000, 556};

QColor hex(const char *text)
{
    return colorFromHex(QString::fromLatin1(text));
}

// White at `opacity` over `below`, as the window draws it.
QColor whiteOver(QColor below, double opacity)
{
    // Moves a channel towards 255 by the share `opacity`, rounded to the nearest integer. White
    // 0.06 over black gives 0 + 255 × 0.06 = 15.3, so 15.
    const auto mix = [opacity](int channel) {
        return int(std::lround(channel + (255 - channel) * opacity));
    };
    return QColor(mix(below.red()), mix(below.green()), mix(below.blue()));
}

// The found item is dereferenced at once, so `name` must belong to an item that exists in the view
// at this moment.
QString textOf(QQuickView &view, const QString &name)
{
    return ViewTest::find(view, name)->property("text").toString();
}

// A shown item (popups' items included, below the window's overlay) whose text is `text`.
QQuickItem *visibleTextItem(QQuickView &view, const QString &text)
{
    // A breadth-first walk in which the list is both queue and record. The loop goes by index
    // because append() may reallocate the list, which would invalidate iterators.
    QList<QQuickItem *> items{view.contentItem()};
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (items.at(i)->isVisible() && items.at(i)->property("text").toString() == text)
            return items.at(i);
        // Children of hidden items are queued too. That does no harm to the result: isVisible() is
        // the effective visibility, so an item below a hidden parent reports false.
        items.append(items.at(i)->childItems());
    }
    return nullptr;
}

} // namespace

class DashboardTest : public QObject
{
    Q_OBJECT

private:
    // Owns the window and, through it, the QML objects that the four raw pointers below refer to.
    // Those pointers are valid only while this view lives.
    std::unique_ptr<QQuickView> m_view;
    // This pointer and the next three are filled by showDashboard() alone. cleanup() does not null
    // them, so a case must call showDashboard() itself before it uses them.
    QObject *m_relay = nullptr;
    QObject *m_metrics = nullptr;
    QObject *m_engine = nullptr;
    QObject *m_vision = nullptr;

    // Returns a bool instead of checking with QVERIFY, because that macro returns only from the
    // function it stands in. Callers wrap the call in QVERIFY, so the case itself ends when no
    // window comes up.
    bool showDashboard()
    {
        m_view = ViewTest::show(dashboardView, dashboardSize);
        if (!m_view)
            return false;
        m_relay = m_view->rootObject()->property("relay").value<QObject *>();
        m_metrics = m_view->rootObject()->property("metrics").value<QObject *>();
        m_engine = m_view->rootObject()->property("engine").value<QObject *>();
        m_vision = m_view->rootObject()->property("visionEngine").value<QObject *>();
        return true;
    }

    QQuickItem *item(const QString &name)
    {
        return ViewTest::find(*m_view, name);
    }
    // Searches below one named parent, since names repeat: both model cards have a "status" and an
    // "activityArc", so a search of the whole view could return the wrong card's item.
    QQuickItem *child(const QString &parent, const QString &name)
    {
        return item(parent)->findChild<QQuickItem *>(name);
    }

private Q_SLOTS:
    // Once is enough for the whole run. idleCaption() and errorLine() are given no locale, so
    // their texts follow this default, while the rows of relativeTime() pass their own.
    void initTestCase()
    {
        // Relative times are written in the user's locale; these cases are written in American English.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    void init()
    {
        ViewTest::failOnWarnings();
    }
    void cleanup()
    {
        // Destroying the view here makes the next row start from the values declared in
        // dashboardView.
        m_view.reset();
    }

    // Below 60 the text has seconds only. From 60 on it has minutes and the remainder, and the
    // minutes run on past 59: 3665 = 61 × 60 + 5 gives "61m 5s".
    void elapsedText_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::addRow("start") << qint64(0) << u"0s"_s;
        QTest::addRow("seconds") << qint64(7) << u"7s"_s;
        QTest::addRow("last second below a minute") << qint64(59) << u"59s"_s;
        QTest::addRow("one minute") << qint64(60) << u"1m 0s"_s;
        QTest::addRow("minute and seconds, no padding") << qint64(65) << u"1m 5s"_s;
        QTest::addRow("no hour unit") << qint64(3600) << u"60m 0s"_s;
        QTest::addRow("past an hour") << qint64(3665) << u"61m 5s"_s;
    }

    void elapsedText()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(DashboardFormat::elapsedText(seconds), text);
    }

    // Whole seconds, cut off towards zero and never negative: 1999 ms counts as 1, while a start
    // that lies 5000 ms in the future counts as 0 instead of -5.
    void elapsedSeconds_data()
    {
        QTest::addColumn<qint64>("msecs");
        QTest::addColumn<qint64>("seconds");
        QTest::addRow("same moment") << qint64(0) << qint64(0);
        QTest::addRow("truncated, not rounded") << qint64(1999) << qint64(1);
        QTest::addRow("whole") << qint64(65'000) << qint64(65);
        QTest::addRow("clock set back") << qint64(-5000) << qint64(0);
        QTest::addRow("just before") << qint64(-400) << qint64(0);
    }

    void elapsedSeconds()
    {
        QFETCH(qint64, msecs);
        QFETCH(qint64, seconds);
        // Both arguments derive from this one reading of the clock, so the span is exactly `msecs`
        // however long the call takes.
        const QDateTime start = QDateTime::currentDateTime();
        QCOMPARE(DashboardFormat::elapsedSeconds(start, start.addMSecs(msecs)), seconds);
    }

    // The text uses the largest unit that fits and cuts off the rest: 119 s is 1 minute and 59
    // seconds, hence "1 min. ago", and 2 h 59 min stays at "2 hr. ago". A span of zero takes the
    // future form, "in 0 sec.".
    void relativeTime_data()
    {
        QTest::addColumn<qint64>("secondsAgo");
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QString>("text");
        const QLocale english(QLocale::English, QLocale::UnitedStates);
        QTest::addRow("seconds") << qint64(30) << english << u"30 sec. ago"_s;
        QTest::addRow("just now") << qint64(0) << english << u"in 0 sec."_s;
        QTest::addRow("minutes, counted down") << qint64(119) << english << u"1 min. ago"_s;
        QTest::addRow("hours") << qint64(2 * 3600 + 59 * 60) << english << u"2 hr. ago"_s;
        QTest::addRow("days") << qint64(3 * 86'400) << english << u"3 days ago"_s;
        QTest::addRow("weeks") << qint64(10 * 86'400) << english << u"1 wk. ago"_s;
        QTest::addRow("months") << qint64(70 * 86'400) << english << u"2 mo. ago"_s;
        QTest::addRow("years") << qint64(400 * 86'400) << english << u"1 yr. ago"_s;
        // A negative `secondsAgo` places the moment after `now`: here now.addSecs(300), five
        // minutes ahead.
        QTest::addRow("future") << qint64(-5 * 60) << english << u"in 5 min."_s;
        QTest::addRow("the user's language") << qint64(5 * 60) << QLocale(QLocale::German, QLocale::Germany) << u"vor 5 Min."_s;
        QTest::addRow("C locale reads as English") << qint64(30) << QLocale::c() << u"30 sec. ago"_s;
    }

    void relativeTime()
    {
        QFETCH(qint64, secondsAgo);
        QFETCH(QLocale, locale);
        QFETCH(QString, text);
        // A fixed date and time, so the rows for weeks, months and years do not depend on the day
        // the test runs.
        const QDateTime now(QDate(2025, 6, 15), QTime(12, 0));
        QCOMPARE(DashboardFormat::relativeTime(now.addSecs(-secondsAgo), now, locale), text);
    }

    // The caption and the error line both build on the relative time: an invalid date gives the
    // "No requests yet" text, and an error reads as its time, a dash and its message.
    void captionsAndErrorLine()
    {
        const QDateTime now = QDateTime::currentDateTime();
        QCOMPARE(DashboardFormat::idleCaption(QDateTime(), now), u"No requests yet"_s);
        QCOMPARE(DashboardFormat::idleCaption(now.addSecs(-300), now), u"5 min. ago"_s);
        const RelayQueryError error{u"The vision model is not loaded."_s, now.addSecs(-30)};
        QCOMPARE(DashboardFormat::errorLine(error, now), u"30 sec. ago — The vision model is not loaded."_s);
        // As the relay publishes it, and as a QML object.
        QCOMPARE(DashboardFormat::errorLine(QVariant::fromValue(error), now), u"30 sec. ago — The vision model is not loaded."_s);
        // A map with "message" and "occurredAt" has to give the same kind of line as a
        // RelayQueryError does, so both keys are part of what errorLine() reads.
        QCOMPARE(DashboardFormat::errorLine(QVariantMap{{u"message"_s, u"Busy."_s}, {u"occurredAt"_s, now.addSecs(-120)}}, now),
                 u"2 min. ago — Busy."_s);
        // An empty QVariant stands for no error and must give an empty line.
        QCOMPARE(DashboardFormat::errorLine(QVariant(), now), QString());
    }

    // Three results from one fraction. The text is the percentage cut to a whole number and may
    // pass 100; the drawn part is held between 0.001 and 1; the colour is green below 0.6, amber
    // from 0.6, and red from 0.85. So 1.2 reads "120%", draws a full ring and is red.
    void gauge_data()
    {
        QTest::addColumn<double>("fraction");
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("drawn");
        QTest::addColumn<QColor>("colour");
        const QColor green = hex("34D399");
        const QColor amber = hex("FBBF24");
        const QColor red = hex("EF4444");
        QTest::addRow("idle draws a dot") << 0.0 << u"0%"_s << 0.001 << green;
        // In double precision 0.29 × 100 comes out just under 29, so cutting it off gives 28.
        // Rounding in the function would break this row.
        QTest::addRow("truncated in double precision") << 0.29 << u"28%"_s << 0.29 << green;
        QTest::addRow("just below amber") << 0.5999 << u"59%"_s << 0.5999 << green;
        QTest::addRow("amber") << 0.6 << u"60%"_s << 0.6 << amber;
        QTest::addRow("just below red") << 0.8499 << u"84%"_s << 0.8499 << amber;
        QTest::addRow("red") << 0.85 << u"85%"_s << 0.85 << red;
        QTest::addRow("not rounded up") << 0.999 << u"99%"_s << 0.999 << red;
        QTest::addRow("above full") << 1.2 << u"120%"_s << 1.0 << red;
    }

    void gauge()
    {
        QFETCH(double, fraction);
        QFETCH(QString, text);
        QFETCH(double, drawn);
        QFETCH(QColor, colour);
        QCOMPARE(DashboardFormat::gaugePercentText(fraction), text);
        QCOMPARE(DashboardFormat::gaugeDrawnFraction(fraction), drawn);
        QCOMPARE(DashboardFormat::gaugeColor(fraction).rgba(), colour.rgba());

        // In the window: the CPU gauge's text, and its arc drawn from the top in the gauge colour.
        QVERIFY(showDashboard());
        // Bindings are re-evaluated during setProperty(), so the text can be read on the next
        // line. Sizes come from layout, which is why the arc's width is waited for further down.
        m_metrics->setProperty("cpuUsage", fraction);
        QCOMPARE(textOf(*m_view, u"percentage"_s), text);
        auto *arc = child(u"cpuGauge"_s, u"gaugeArc"_s);
        QCOMPARE(arc->property("fraction").toDouble(), drawn);
        QTRY_VERIFY(arc->width() > 0);
        const QImage frame = ViewTest::grab(*m_view);
        // The middle of the ring's top, where every arc begins.
        const QPoint top = arc->mapToScene(QPointF(arc->width() / 2 + 1, arc->height() / 2 - 22)).toPoint();
        // The tolerance of 40 still tells the gauge colours apart: amber FBBF24 and red EF4444
        // differ by 191 - 68 = 123 in green alone.
        QVERIFY2(ViewTest::near(frame.pixelColor(top), colour, 40), qPrintable(frame.pixelColor(top).name()));
        // The ring's bottom: coloured only when the arc passes half the circle.
        const QPoint bottom = arc->mapToScene(QPointF(arc->width() / 2, arc->height() / 2 + 22)).toPoint();
        // Comparing two booleans checks both directions: at 0.5999 the bottom must be coloured, at
        // 0.29 it must not be.
        QCOMPARE(ViewTest::near(frame.pixelColor(bottom), colour, 40), drawn > 0.5);
        QCOMPARE(child(u"gpuGauge"_s, u"title"_s)->property("text").toString(), u"GPU MEMORY"_s);
    }

    // Each row pairs two values whose texts have the same number of characters but different
    // digits. An empty gauge name selects the request ring, where the numbers are seconds: 528 = 8
    // × 60 + 48 shows as "8m 48s". The doubled percent signs are needed because addRow() takes a
    // printf format.
    void evenDigits_data()
    {
        QTest::addColumn<QString>("gauge");
        QTest::addColumn<double>("narrow");
        QTest::addColumn<double>("wide");
        QTest::addColumn<int>("pixelSize");
        QTest::addRow("percentage, 11%% and 88%%") << u"cpuGauge"_s << 0.11 << 0.88 << 17;
        QTest::addRow("percentage, 38%% and 41%%") << u"gpuGauge"_s << 0.38 << 0.41 << 17;
        // Seconds since the request came.
        QTest::addRow("elapsed, 11s and 48s") << QString() << 11.0 << 48.0 << 24;
        QTest::addRow("elapsed, 1m 11s and 8m 48s") << QString() << 71.0 << 528.0 << 24;
    }

    // Digits of equal width: a percentage or a count keeps its place and width as its digits
    // change, so its neighbours do not move; the rounded face's own figures differ in width.
    void evenDigits()
    {
        QFETCH(QString, gauge);
        QFETCH(double, narrow);
        QFETCH(double, wide);
        QFETCH(int, pixelSize);
        QVERIFY(showDashboard());
        QQuickItem *value = gauge.isEmpty() ? item(u"ringValue"_s) : child(gauge, u"percentage"_s);
        // Sets the number, waits for the layout to settle and returns the text with its rectangle
        // in the scene. A wait that times out returns empty values; if both calls did so, the
        // rectangles would match, but the width check at the end would fail because two empty
        // texts are equally wide.
        const auto show = [&](double number) {
            if (gauge.isEmpty()) {
                // The ring counts only when a model is active and an arrival time is set, so both
                // properties are needed.
                m_relay->setProperty("activeModel", int(ActiveModel::Base));
                m_relay->setProperty("lastIncomingAt", QDateTime::currentDateTime().addMSecs(qint64(-number * 1000)));
            } else {
                m_metrics->setProperty(gauge == u"cpuGauge"_s ? "cpuUsage" : "gpuMemoryPressure", number);
            }
            return QQuickTest::qWaitForPolish(m_view.get())
                ? std::pair{value->property("text").toString(), value->mapRectToScene(QRectF(0, 0, value->width(), value->height()))}
                : std::pair{QString(), QRectF()};
        };
        const auto [narrowText, narrowPlace] = show(narrow);
        const auto [wideText, widePlace] = show(wide);
        QCOMPARE(widePlace, narrowPlace);

        // Measures the same two texts in the plain font at the item's size. They must differ in
        // width there, or else equal rectangles above would prove nothing about the digits.
        QFont font(u"Quicksand"_s);
        font.setPixelSize(pixelSize);
        font.setWeight(QFont::Bold);
        const QFontMetricsF metrics(font);
        QVERIFY2(metrics.horizontalAdvance(narrowText) != metrics.horizontalAdvance(wideText),
                 qPrintable(narrowText + u" and "_s + wideText));
    }

    // The chip's four states: the text, and the dot's colour as drawn.
    void relayChip_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("dot");
        QTest::addColumn<bool>("glows");
        // The chip's fill (white 0.06) over the black test window.
        const QColor chip = whiteOver(Qt::black, 0.06);
        // The disconnected dot is translucent, so its colour is mixed twice: the chip is 15 per
        // channel, and 15 + 240 × 0.25 = 75. The other rows name opaque colours, which are drawn
        // as they are.
        QTest::addRow("disconnected") << int(RelayConnectionState::Disconnected) << u"Disconnected"_s << whiteOver(chip, 0.25) << false;
        QTest::addRow("connecting") << int(RelayConnectionState::Connecting) << u"Connecting…"_s << hex("FBBF24") << false;
        QTest::addRow("waiting for approval") << int(RelayConnectionState::RejectedNotApproved) << u"Waiting for approval"_s
                                              << hex("FBBF24") << false;
        QTest::addRow("connected") << int(RelayConnectionState::Connected) << u"Connected"_s << hex("34D399") << true;
    }

    void relayChip()
    {
        QFETCH(int, state);
        QFETCH(QString, text);
        QFETCH(QColor, dot);
        QFETCH(bool, glows);
        QVERIFY(showDashboard());
        m_relay->setProperty("state", state);
        QCOMPARE(textOf(*m_view, u"statusText"_s), text);
        auto *statusDot = item(u"statusDot"_s);
        QTRY_VERIFY(statusDot->width() > 0);
        const QImage frame = ViewTest::grab(*m_view);
        const QPoint centre = ViewTest::centreOf(statusDot);
        QVERIFY2(ViewTest::near(frame.pixelColor(centre), dot, 6), qPrintable(frame.pixelColor(centre).name()));
        // Two points beside the dot: tinted by the glow only while connected.
        const QColor beside = frame.pixelColor(centre + QPoint(0, 4));
        const QColor chip = whiteOver(Qt::black, 0.06);
        // The point below the dot must differ from the bare chip colour when the row says it
        // glows, and match it within 6 when it does not.
        QCOMPARE(!ViewTest::near(beside, chip, 6), glows);
    }

    void modelCardStates_data()
    {
        QTest::addColumn<int>("loadState");
        QTest::addColumn<bool>("active");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<QString>("text");
        // The only expected colour here with an alpha below 255; modelCardStates() uses that to
        // leave out the pixel check for it.
        QColor faint(Qt::white);
        faint.setAlphaF(0.28f);
        // While a model is idle, loading or failed, being active changes neither its state colour
        // nor its text. Only a ready model tells the two apart, so its rows stand outside the
        // loop.
        for (const bool active : {false, true}) {
            const char *suffix = active ? ", active" : "";
            QTest::addRow("idle%s", suffix) << int(ModelLoadState::Case::Idle) << active << faint << u"Not loaded"_s;
            QTest::addRow("loading%s", suffix) << int(ModelLoadState::Case::Loading) << active << hex("FBBF24") << u"Loading…"_s;
            QTest::addRow("failed%s", suffix) << int(ModelLoadState::Case::Failed) << active << hex("EF4444") << u"Failed"_s;
        }
        QTest::addRow("ready") << int(ModelLoadState::Case::Ready) << false << hex("34D399") << u"Ready"_s;
        QTest::addRow("ready, at work") << int(ModelLoadState::Case::Ready) << true << hex("8B5CF6") << u"Working…"_s;
    }

    void modelCardStates()
    {
        QFETCH(int, loadState);
        QFETCH(bool, active);
        QFETCH(QColor, colour);
        QFETCH(QString, text);
        QVERIFY(showDashboard());
        m_vision->setProperty("loadStateKind", loadState);
        m_relay->setProperty("activeModel", int(active ? ActiveModel::Eye : ActiveModel::None));
        auto *status = child(u"eyeCard"_s, u"status"_s);
        QCOMPARE(status->property("text").toString(), text);
        // The status text's own colour depends on activity alone, not on the load state that sets
        // the disc and the icon.
        QCOMPARE(status->property("color").value<QColor>().rgba(), (active ? hex("C4B5FD") : QColor::fromRgbF(1, 1, 1, 0.5f)).rgba());
        QCOMPARE(item(u"eyeCard"_s)->property("stateColor").value<QColor>().rgba(), colour.rgba());
        // The disc's border as drawn (the opaque colours; the faint one blends with what lies below).
        if (colour.alpha() == 255) {
            auto *disc = child(u"eyeCard"_s, u"disc"_s);
            QTRY_VERIFY(disc->width() > 0);
            const QImage frame = ViewTest::grab(*m_view);
            // One pixel below the disc's top edge, so that the sample falls on the border and not
            // on the fill or the card behind it.
            const QPoint edge = disc->mapToScene(QPointF(disc->width() / 2, 1)).toPoint();
            QVERIFY2(ViewTest::near(frame.pixelColor(edge), colour, 8), qPrintable(frame.pixelColor(edge).name()));
        }
        QCOMPARE(child(u"eyeCard"_s, u"icon"_s)->property("color").value<QColor>().rgba(), colour.rgba());
        // The arc and the halo follow `active` in each load state, even for a model that is not
        // loaded or has failed.
        QCOMPARE(child(u"eyeCard"_s, u"activityArc"_s)->isVisible(), active);
        QCOMPARE(child(u"eyeCard"_s, u"halo"_s)->isVisible(), active);
        // The other card is not at work.
        QCOMPARE(child(u"baseCard"_s, u"status"_s)->property("text").toString(), u"Ready"_s);
        QVERIFY(!child(u"baseCard"_s, u"activityArc"_s)->isVisible());
    }

    // A card that becomes active turns from 0 again; going inactive leaves the angle alone.
    void activityTurn()
    {
        QVERIFY(showDashboard());
        auto *card = item(u"baseCard"_s);
        QCOMPARE(card->property("spin").toDouble(), 0.0);
        m_relay->setProperty("activeModel", int(ActiveModel::Base));
        // Waiting until the angle passes 90 puts it well away from 0, so the later check for
        // exactly 0 can only pass through a real reset.
        QTRY_VERIFY(card->property("spin").toDouble() > 90);
        // Nothing returns to the event loop between the two reads, so the animation cannot advance
        // and the values can be compared exactly.
        QCOMPARE(child(u"baseCard"_s, u"activityArc"_s)->rotation(), card->property("spin").toDouble());

        m_relay->setProperty("activeModel", int(ActiveModel::None));
        const double stopped = card->property("spin").toDouble();
        QVERIFY(stopped > 0);
        QTest::qWait(50);
        QCOMPARE(card->property("spin").toDouble(), stopped);

        m_relay->setProperty("activeModel", int(ActiveModel::Base));
        // Read straight after the change, before the animation gets a tick: the reset has to
        // happen within setProperty().
        QCOMPARE(card->property("spin").toDouble(), 0.0);
        QTRY_VERIFY(card->property("spin").toDouble() > 0);
    }

    // The turns of an active card and of a running request are not decoration: they run under
    // reduced motion too. The card's halo lies above its arc.
    void turnsUnderReducedMotion()
    {
        // Set before the window is created so that the QML starts with it in force. The scope
        // guard unsets it even when a check ends the case early, which keeps it from reaching
        // later cases.
        qputenv("QUORVINEX_REDUCE_MOTION", "1");
        const auto restore = qScopeGuard([] {
            qunsetenv("QUORVINEX_REDUCE_MOTION");
        });
        QVERIFY(showDashboard());
        m_relay->setProperty("activeModel", int(ActiveModel::Base));
        QTRY_VERIFY(item(u"baseCard"_s)->property("spin").toDouble() > 90);
        m_relay->setProperty("lastIncomingAt", QDateTime::currentDateTime().addSecs(-5));
        QObject *sweep = item(u"sweepLoader"_s)->property("item").value<QObject *>();
        QVERIFY(sweep);
        QVERIFY(sweep->findChild<QObject *>(u"sweep"_s)->property("running").toBool());

        QQuickItem *arc = child(u"baseCard"_s, u"activityArc"_s);
        // Siblings with equal z are painted in the order of this list, so the halo must come after
        // the arc. If the halo had another parent, indexOf() would give -1 and the check would
        // fail.
        const QList<QQuickItem *> layers = arc->parentItem()->childItems();
        QVERIFY(layers.indexOf(child(u"baseCard"_s, u"halo"_s)) > layers.indexOf(arc));
    }

    // The halo is blurred with a deviation of 14: ten pixels outside the disc it still tints the card
    // (a blur of a third of that leaves nothing there).
    void haloReach()
    {
        QVERIFY(showDashboard());
        m_relay->setProperty("activeModel", int(ActiveModel::Base));
        QQuickItem *disc = child(u"baseCard"_s, u"disc"_s);
        QTRY_VERIFY(child(u"baseCard"_s, u"halo"_s)->isVisible() && disc->width() > 0);
        const QPoint centre = disc->mapToScene(QPointF(disc->width() / 2, disc->height() / 2)).toPoint();
        QImage frame;
        // Compares two points on the same row: 41 pixels left of the centre, which is 10 beyond
        // the disc's radius of 31, and 110 pixels left, out of the halo's reach. The violet halo
        // shows up as extra blue at the nearer point. Each call grabs a new frame, so the retry
        // sees later drawing.
        const auto tint = [&] {
            frame = ViewTest::grab(*m_view);
            return frame.pixelColor(centre - QPoint(31 + 10, 0)).blue() - frame.pixelColor(centre - QPoint(110, 0)).blue();
        };
        QTRY_VERIFY2(tint() > 10, qPrintable(u"blue %1 beside the disc"_s.arg(tint())));
    }

    // A card active when the dashboard comes on screen turns at once.
    void activeOnArrival()
    {
        m_view = ViewTest::show(
            dashboardView.toByteArray().replace("property int activeModel: RelayTypes.None", "property int activeModel: RelayTypes.Eye"),
            dashboardSize);
        QVERIFY(m_view);
        QTRY_VERIFY(item(u"eyeCard"_s)->property("spin").toDouble() > 0);
        QCOMPARE(item(u"baseCard"_s)->property("spin").toDouble(), 0.0);
    }

    // One window goes through idle, running and done in turn. Each step starts from the properties
    // the step before left set, so the order matters.
    void lastRequest()
    {
        QVERIFY(showDashboard());
        // No request yet.
        QCOMPARE(textOf(*m_view, u"ringValue"_s), u"✓"_s);
        QCOMPARE(textOf(*m_view, u"ringCaption"_s), u"No requests yet"_s);
        QVERIFY(item(u"idleRing"_s)->isVisible());
        auto *loader = item(u"sweepLoader"_s);
        QVERIFY(!loader->property("item").value<QObject *>());

        // A model at work without an arrival time is still idle.
        m_relay->setProperty("activeModel", int(ActiveModel::Base));
        QCOMPARE(textOf(*m_view, u"ringValue"_s), u"✓"_s);
        QCOMPARE(textOf(*m_view, u"ringCaption"_s), u"No requests yet"_s);

        // Running for 65 s: counted each tick, the sweep kept across the ticks.
        m_relay->setProperty("lastIncomingAt", QDateTime::currentDateTime().addSecs(-65));
        QCOMPARE(textOf(*m_view, u"ringCaption"_s), u"in progress"_s);
        // Only the minutes are compared, because the seconds may move on between setting the time
        // and reading the text: 65 s reads "1m 5s", a moment later "1m 6s".
        QVERIFY(textOf(*m_view, u"ringValue"_s).startsWith(u"1m "_s));
        QVERIFY(!item(u"idleRing"_s)->isVisible());
        QObject *sweep = loader->property("item").value<QObject *>();
        QVERIFY(sweep);
        auto *card = item(u"lastRequest"_s);
        // The string form of the signal is needed because tickAt is declared in QML, so there is
        // no C++ member to point to. With the view's tickInterval of 40 ms, three ticks arrive
        // quickly.
        QSignalSpy ticks(card, SIGNAL(tickAtChanged()));
        QTRY_VERIFY(ticks.size() >= 3);
        // Equal pointers mean that the loader kept its object; a reloaded sweep would start its
        // turn again.
        QCOMPARE(loader->property("item").value<QObject *>(), sweep);
        // A redraw (a metrics sample) does not restart the sweep either.
        m_metrics->setProperty("cpuUsage", 0.4);
        QCOMPARE(loader->property("item").value<QObject *>(), sweep);

        // The arrival in the future (clock set back) reads 0s.
        m_relay->setProperty("lastIncomingAt", QDateTime::currentDateTime().addSecs(30));
        QCOMPARE(textOf(*m_view, u"ringValue"_s), u"0s"_s);

        // Done: the check and when it came; a new request gets a new sweep.
        m_relay->setProperty("lastIncomingAt", QDateTime::currentDateTime().addSecs(-300));
        m_relay->setProperty("activeModel", int(ActiveModel::None));
        QCOMPARE(textOf(*m_view, u"ringValue"_s), u"✓"_s);
        QCOMPARE(textOf(*m_view, u"ringCaption"_s), u"5 min. ago"_s);
        QVERIFY(!loader->property("item").value<QObject *>());
        // The arrival time is still set from the step before, so making a model active is enough
        // to load the sweep.
        m_relay->setProperty("activeModel", int(ActiveModel::Eye));
        QVERIFY(loader->property("item").value<QObject *>());
    }

    // The count is written without separators although the default locale is American English,
    // which would group it as 1,234,567.
    void footer_data()
    {
        QTest::addColumn<double>("count");
        QTest::addColumn<QString>("text");
        QTest::addRow("none yet") << 0.0 << u"0 handled this session"_s;
        QTest::addRow("no digit grouping") << 1234567.0 << u"1234567 handled this session"_s;
    }

    void footer()
    {
        QFETCH(double, count);
        QFETCH(QString, text);
        QCOMPARE(DashboardFormat::requestsHandledText(qint64(count)), text);
        QVERIFY(showDashboard());
        m_relay->setProperty("totalRequestsHandled", count);
        QCOMPARE(textOf(*m_view, u"handledCount"_s), text);
        QVERIFY(!item(u"errorLabel"_s)->isVisible());

        // Builds the error as a JavaScript object, the form in which QML code would hold it, with
        // its time converted by the engine. This takes errorLine() through the view with another
        // type than the direct calls use.
        QJSEngine *engine = qjsEngine(m_view->rootObject());
        QJSValue error = engine->newObject();
        error.setProperty(u"message"_s, u"The model is busy."_s);
        error.setProperty(u"occurredAt"_s, engine->toScriptValue(QDateTime::currentDateTime().addSecs(-120)));
        m_relay->setProperty("lastQueryError", QVariant::fromValue(error));
        QVERIFY(item(u"errorLabel"_s)->isVisible());
        QCOMPARE(textOf(*m_view, u"errorLine"_s), u"2 min. ago — The model is busy."_s);
        m_relay->setProperty("lastQueryError", QVariant());
        QVERIFY(!item(u"errorLabel"_s)->isVisible());
    }

    // The header's preview switch does nothing and explains itself on hover.
    void streamingPreview()
    {
        QVERIFY(showDashboard());
        auto *preview = item(u"streamingPreview"_s);
        QTRY_VERIFY(preview->width() > 0);
        const QString help = u"Streaming responses — coming soon"_s;
        // Checked before hovering, so that finding the text afterwards shows that the pointer
        // brought it up.
        QVERIFY(!visibleTextItem(*m_view, help));
        QVERIFY(ViewTest::hover(*m_view, preview));
        QTRY_VERIFY(visibleTextItem(*m_view, help));
        ViewTest::click(*m_view, item(u"streamingSwitch"_s));
        QCOMPARE(item(u"streamingSwitch"_s)->opacity(), 0.55);
    }
};

// Supplies main(). The moc file included below is needed because the Q_OBJECT class is defined in
// a source file and not in a header.
QTEST_MAIN(DashboardTest)
#include "tst_dashboard.moc"
