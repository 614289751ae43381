#include "ViewTest.h"
#include "ui/illustration/PacedAnimation.h"

#include <QEasingCurve>
#include <QQmlProperty>
#include <QtTest>

using namespace Qt::Literals::StringLiterals;

namespace
{

constexpr QByteArrayView illustrationView = R"(
    import QtQuick
    import Quorvinex.Ui
    Item {
        PairingFlowAnimation {
            objectName: "illustration"
            anchors.centerIn: parent
        }
    })";

// The icon sits in a frame of its own size, as a parent lays it out; the window has room around it.
constexpr QByteArrayView radarView = R"(
    import QtQuick
    import Quorvinex.Ui
    Item {
        property bool shown: false
        Item {
            objectName: "frame"
            anchors.centerIn: parent
            width: 96
            height: 96
            RadarWaitingIcon {
                objectName: "radar"
                anchors.fill: parent
                visible: parent.parent.shown
            }
        }
    })";

constexpr int holdInterval = 3600 * 1000;

// A ring's scale `ms` into its cycle: ease-out from 0.6 to 1.9 over 2.2 s.
qreal ringScaleAt(int ms)
{
    QEasingCurve easeOut(QEasingCurve::BezierSpline);
    easeOut.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return 0.6 + 1.3 * easeOut.valueForProgress(ms / 2200.0);
}

} // namespace

// Lets the illustration's timer move exactly one step, then holds it there.
class StepHold : public QObject
{
    Q_OBJECT

public:
    explicit StepHold(QObject *illustration)
        : m_illustration(illustration)
    {
    }

public Q_SLOTS:
    void hold()
    {
        m_illustration->setProperty("stepInterval", holdInterval);
    }

private:
    QObject *m_illustration;
};

class IllustrationTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        ViewTest::failOnWarnings();
    }

    // The steps loop 0, 1, 2, 0 on the timer; each change cross-fades the outgoing and the incoming
    // screen, and when it has settled exactly one dot, the step's, is bright.
    void stepsLoop()
    {
        auto view = ViewTest::show(illustrationView, {260, 400});
        QVERIFY(view);
        auto *illustration = ViewTest::find(*view, u"illustration"_s);
        auto *phone = ViewTest::find(*view, u"phone"_s);
        QVERIFY(illustration && phone);
        QCOMPARE(phone->size(), QSizeF(170, 340));
        QCOMPARE(illustration->property("step").toInt(), 0);
        QCOMPARE(illustration->property("stepInterval").toInt(), 3000);

        const QList<QQuickItem *> screens{ViewTest::find(*view, u"tapScreen"_s),
                                          ViewTest::find(*view, u"approveScreen"_s),
                                          ViewTest::find(*view, u"pairedScreen"_s)};
        QList<QQuickItem *> dots;
        for (int i = 0; i < 3; ++i)
            dots.append(ViewTest::findUnder(view->rootObject(), u"stepDot%1"_s.arg(i)));
        QVERIFY(!screens.contains(nullptr) && !dots.contains(nullptr));

        // The flag is drawn on the tap screen only.
        QVERIFY(screens[0]->findChild<QQuickItem *>(u"flagBadge"_s)->isVisible());
        QVERIFY(!screens[2]->findChild<QQuickItem *>(u"flagBadge"_s)->property("visible").toBool());
        // Its mark is heavy, not black.
        const QFont mark = screens[0]->findChild<QQuickItem *>(u"flagMark"_s)->property("font").value<QFont>();
        QCOMPARE(mark.weight(), QFont::ExtraBold);

        const auto settledOn = [&](int step) {
            for (int i = 0; i < 3; ++i) {
                if (screens[i]->isVisible() != (i == step) || (i == step && screens[i]->opacity() != 1.0))
                    return false;
                if (dots[i]->opacity() != (i == step ? 0.6 : 0.25))
                    return false;
            }
            return true;
        };
        const auto brightDotsInFrame = [&] {
            const QImage frame = ViewTest::grab(*view);
            QList<int> bright;
            for (int i = 0; i < 3; ++i) {
                const QColor colour = frame.pixelColor(ViewTest::centreOf(dots[i]));
                if (ViewTest::near(colour, QColor(153, 153, 153)))
                    bright.append(i);
                else if (!ViewTest::near(colour, QColor(64, 64, 64)))
                    return QList<int>{-1};
            }
            return bright;
        };
        QVERIFY(settledOn(0));
        QCOMPARE(brightDotsInFrame(), QList<int>{0});

        StepHold stepHold(illustration);
        QQmlProperty(illustration, u"step"_s).connectNotifySignal(&stepHold, SLOT(hold()));
        for (const int step : {1, 2, 0}) {
            const int previous = (step + 2) % 3;
            // Seen on any frame of the fade: both screens on, one going, one coming.
            bool crossFaded = false;
            const auto watch = connect(screens[step], &QQuickItem::opacityChanged, this, [&] {
                const qreal incoming = screens[step]->opacity();
                const qreal outgoing = screens[previous]->opacity();
                if (screens[previous]->isVisible() && incoming > 0 && incoming < 1 && outgoing > 0 && outgoing < 1)
                    crossFaded = true;
            });
            illustration->setProperty("stepInterval", 40);
            QTRY_COMPARE(illustration->property("step").toInt(), step);
            QTRY_VERIFY(settledOn(step));
            disconnect(watch);
            QVERIFY(crossFaded);
            QCOMPARE(brightDotsInFrame(), QList<int>{step});
        }
    }

    // The Network icon's glow reaches as far as a blur of deviation 6 does: amber 5 points under the
    // disc (a third of that deviation leaves nothing there), against the phone's screen on that line.
    void networkIconGlows()
    {
        auto view = ViewTest::show(illustrationView, {260, 400});
        QVERIFY(view);
        auto *screen = ViewTest::find(*view, u"tapScreen"_s);
        auto *icon = ViewTest::findUnder(screen, u"networkIcon"_s);
        QVERIFY(icon);
        const auto amber = [&] {
            const QImage frame = ViewTest::grab(*view);
            const QPointF below = icon->mapToItem(screen, QPointF(icon->width() / 2, icon->height() + 5));
            const QPoint glow = screen->mapToScene(below).toPoint();
            const QPoint plain = screen->mapToScene(QPointF(6, below.y())).toPoint();
            return frame.pixelColor(glow).red() - frame.pixelColor(plain).red();
        };
        QTRY_VERIFY2(amber() > 6, qPrintable(u"red %1 under the icon"_s.arg(amber())));
    }

    // The steps come every 3 s of wall time, whatever the display's refresh.
    void stepsByTheWallClock()
    {
        auto view = ViewTest::show(illustrationView, {260, 400});
        QVERIFY(view);
        auto *illustration = ViewTest::find(*view, u"illustration"_s);
        QVERIFY(illustration);
        // When the step changes, to within the event loop's turn.
        QElapsedTimer clock;
        clock.start();
        QList<qint64> changes;
        for (int i = 0; i < 2; ++i) {
            const int before = illustration->property("step").toInt();
            QVERIFY(QTest::qWaitFor(
                [&] {
                    return illustration->property("step").toInt() != before;
                },
                30000));
            changes.append(clock.elapsed());
        }
        const qint64 interval = changes[1] - changes[0];
        QVERIFY2(std::abs(interval - 3000) <= 150, qPrintable(u"%1 ms between two steps"_s.arg(interval)));
    }

    // The rings rest small and bright until the icon comes on screen, then leave the disc one after
    // another, 0.7 s apart, grow beyond the icon's frame unclipped, and start again from rest after
    // 2.2 s. (The rings are timed against each other: to a step either way, since within a step
    // one ring may move before another, and to the millisecond of the clock they start by.)
    void radarRings()
    {
        auto view = ViewTest::show(radarView, {300, 300});
        QVERIFY(view);
        auto *radar = ViewTest::find(*view, u"radar"_s);
        QVERIFY(radar);
        QList<QQuickItem *> rings;
        for (int i = 0; i < 3; ++i)
            rings.append(ViewTest::findUnder(radar, u"radarRing%1"_s.arg(i)));
        QVERIFY(!rings.contains(nullptr));
        for (QQuickItem *ring : rings) {
            QCOMPARE(ring->size(), QSizeF(96, 96));
            QCOMPARE(ring->scale(), 0.6);
            QCOMPARE(ring->opacity(), 0.8);
        }

        // The first ring's scale when each later ring first moves.
        QList<qreal> firstRingAtDeparture(3, -1);
        for (int i = 1; i < 3; ++i) {
            connect(rings[i], &QQuickItem::scaleChanged, this, [&, i] {
                if (firstRingAtDeparture[i] < 0)
                    firstRingAtDeparture[i] = rings[0]->scale();
            });
        }
        // Every drop of the first ring's scale, with the second ring's scale at that moment.
        QList<std::pair<qreal, qreal>> restarts;
        qreal last = rings[0]->scale();
        connect(rings[0], &QQuickItem::scaleChanged, this, [&] {
            if (rings[0]->scale() < last)
                restarts.append({rings[0]->scale(), rings[1]->scale()});
            last = rings[0]->scale();
        });

        view->rootObject()->setProperty("shown", true);
        for (QQuickItem *ring : rings) {
            QCOMPARE(ring->scale(), 0.6);
            QCOMPARE(ring->opacity(), 0.8);
        }

        // The rings move in steps, all on the same beat: a ring's times are known to a step.
        const auto *pace = rings[0]->findChild<PacedAnimation *>();
        QVERIFY(pace);
        const int step = 1000 / pace->framesPerSecond();

        // Each ring leaves while the later ones still rest.
        for (int i = 0; i < 3; ++i) {
            QTRY_VERIFY(rings[i]->scale() > 0.62);
            QVERIFY(rings[i]->opacity() < 0.8);
            for (int later = i + 1; later < 3; ++later)
                QCOMPARE(rings[later]->scale(), 0.6);
            if (i > 0) {
                QVERIFY2(firstRingAtDeparture[i] >= ringScaleAt(i * 700 - step - 1)
                             && firstRingAtDeparture[i] <= ringScaleAt(i * 700 + step + 1),
                         qPrintable(u"ring %1 left at %2"_s.arg(i).arg(firstRingAtDeparture[i])));
            }
        }

        // Well beyond the 96-point frame, the first ring is still drawn.
        QTRY_VERIFY(rings[0]->scale() > 1.5 && rings[0]->scale() < 1.8);
        QVERIFY(!radar->clip() && !radar->parentItem()->clip());
        const QImage frame = ViewTest::grab(*view);
        const QPoint centre = ViewTest::centreOf(radar);
        bool amberOutside = false;
        for (int dx = 55; dx < 92; ++dx) {
            const QColor colour = frame.pixelColor(centre + QPoint(dx, 0));
            amberOutside = amberOutside || (colour.red() > colour.blue() + 25 && colour.green() > colour.blue() + 15);
        }
        QVERIFY(amberOutside);

        // The first ring starts again small once its 2.2 s are over (the second is then 1.5 s in),
        // instead of shrinking back.
        QTRY_VERIFY_WITH_TIMEOUT(!restarts.isEmpty(), 4000);
        QCOMPARE(restarts.size(), 1);
        const auto [restartScale, secondRing] = restarts.first();
        QVERIFY2(restartScale <= ringScaleAt(step + 1), qPrintable(QString::number(restartScale)));
        QVERIFY2(secondRing >= ringScaleAt(1500 - step - 1) && secondRing <= ringScaleAt(1500 + step + 1),
                 qPrintable(QString::number(secondRing)));
    }
};

QTEST_MAIN(IllustrationTest)
#include "tst_illustration.moc"
