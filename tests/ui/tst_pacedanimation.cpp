// Paced animations: their values follow the clock with the given timing, they step on one shared
// beat, so the window draws a frame per step and not per display refresh, and nothing moves or is
// drawn while the window does not show.
#include "ViewTest.h"
#include "ui/illustration/PacedAnimation.h"
#include "ui/window/WindowSight.h"

#include <QtTest>

#include <atomic>

using namespace Qt::Literals::StringLiterals;

namespace
{
constexpr QByteArrayView turningPage = R"(
    import QtQuick
    import Quorvinex.Ui
    Item {
        Rectangle {
            objectName: "square"
            anchors.centerIn: parent
            width: 40
            height: 40
            color: "white"
            PacedAnimation on rotation { objectName: "turn"; running: true; from: 0; to: 360; duration: 8000; framesPerSecond: 10 }
            PacedAnimation on opacity {
                objectName: "breath"
                running: true; from: 1; to: 0.5; duration: 2000; alternates: true; framesPerSecond: 5
            }
        }
    })";

// Counts the frames a window presents (frameSwapped comes from the render thread).
struct FrameCount {
    explicit FrameCount(QQuickWindow &window)
    {
        QObject::connect(
            &window,
            &QQuickWindow::frameSwapped,
            &window,
            [this] {
                ++frames;
            },
            Qt::DirectConnection);
    }
    std::atomic<int> frames = 0;
};

// The number of times `property` of `object` changes within `milliseconds`.
int changesWithin(QObject *object, const char *property, int milliseconds)
{
    int changes = 0;
    QVariant last = object->property(property);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < milliseconds) {
        QTest::qWait(5);
        const QVariant now = object->property(property);
        if (now != last)
            ++changes;
        last = now;
    }
    return changes;
}

} // namespace

class PacedAnimationTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        ViewTest::failOnWarnings();
    }

    void valueFollowsTheTiming_data()
    {
        QTest::addColumn<bool>("alternates");
        QTest::addColumn<int>("delay");
        QTest::addColumn<bool>("eased");
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<qreal>("expected");

        // from 10 to 20 over 1000 ms; eased: in and out, as the logo's breath.
        QTest::newRow("start") << false << 0 << false << qint64(0) << 10.0;
        QTest::newRow("a quarter") << false << 0 << false << qint64(250) << 12.5;
        QTest::newRow("the loop begins again") << false << 0 << false << qint64(1250) << 12.5;
        QTest::newRow("before the delay ends") << false << 700 << false << qint64(600) << 10.0;
        QTest::newRow("after the delay") << false << 700 << false << qint64(950) << 12.5;
        QTest::newRow("there") << true << 0 << false << qint64(1000) << 20.0;
        QTest::newRow("on the way back") << true << 0 << false << qint64(1250) << 17.5;
        QTest::newRow("back, the next breath") << true << 0 << false << qint64(2250) << 12.5;
        QTest::newRow("eased, slow at first") << false << 0 << true << qint64(100)
                                              << 10.0 + 10 * QEasingCurve(QEasingCurve::InOutCubic).valueForProgress(0.1);
        QTest::newRow("eased back") << true << 0 << true << qint64(1100)
                                    << 20.0 - 10 * QEasingCurve(QEasingCurve::InOutCubic).valueForProgress(0.1);
    }

    void valueFollowsTheTiming()
    {
        QFETCH(bool, alternates);
        QFETCH(int, delay);
        QFETCH(bool, eased);
        QFETCH(qint64, elapsed);
        QFETCH(qreal, expected);
        PacedAnimation animation;
        animation.setProperty("from", 10);
        animation.setProperty("to", 20);
        animation.setProperty("duration", 1000);
        animation.setProperty("alternates", alternates);
        animation.setProperty("delay", delay);
        if (eased)
            animation.setProperty("easing", QEasingCurve(QEasingCurve::InOutCubic));
        QVERIFY(qAbs(animation.valueAt(elapsed) - expected) < 1e-9);
    }

    // Ten steps a second and five: one frame for both, ten a second, however fast the display.
    void stepsShareFrames()
    {
        auto view = ViewTest::show(turningPage, {200, 200});
        QVERIFY(view);
        auto *square = ViewTest::find(*view, u"square"_s);
        FrameCount count(*view);
        QTRY_VERIFY(square->rotation() > 0);

        QElapsedTimer clock;
        clock.start();
        const int turns = changesWithin(square, "rotation", 2000);
        const double seconds = clock.elapsed() / 1000.0;
        // A busy machine may drop steps, never add them.
        QVERIFY2(turns <= 10 * seconds + 1, qPrintable(u"%1 steps in %2 s"_s.arg(turns).arg(seconds)));
        QVERIFY2(count.frames <= 10 * seconds + 2, qPrintable(u"%1 frames in %2 s"_s.arg(int(count.frames)).arg(seconds)));
        QVERIFY(turns > 0);
    }

    // Hidden or covered by another window, nothing moves and nothing is drawn; shown again, the
    // turn goes on where the clock stands, not where it stopped.
    void holdsStillWhileNotShown()
    {
        auto view = ViewTest::show(turningPage, {200, 200});
        QVERIFY(view);
        auto *square = ViewTest::find(*view, u"square"_s);
        auto *turn = square->findChild<PacedAnimation *>(u"turn"_s);
        QVERIFY(turn);
        QTRY_VERIFY(square->rotation() > 0);

        view->hide();
        QTRY_VERIFY(!view->isExposed());
        const qreal hiddenAt = square->rotation();
        QTest::qWait(600);
        QCOMPARE(square->rotation(), hiddenAt);

        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        // 600 ms later on the clock: about 27 degrees on (a step is 3.6).
        QTRY_VERIFY(square->rotation() >= hiddenAt + 20 || square->rotation() < hiddenAt);

        // A window over it, as big and in the same place.
        QQuickWindow cover;
        cover.setColor(Qt::darkBlue);
        cover.setFlags(Qt::Window | Qt::FramelessWindowHint);
        cover.setGeometry(view->geometry().adjusted(-20, -20, 20, 20));
        cover.show();
        QVERIFY(QTest::qWaitForWindowExposed(&cover));
        QTRY_VERIFY(!WindowSight::of(view.get())->isSeen());
        // A frame of the last step may still be on its way.
        QTest::qWait(200);
        FrameCount count(*view);
        const qreal coveredAt = square->rotation();
        QTest::qWait(600);
        QCOMPARE(square->rotation(), coveredAt);
        QCOMPARE(int(count.frames), 0);
        cover.hide();
        QTRY_VERIFY(WindowSight::of(view.get())->isSeen());
        QTRY_VERIFY(square->rotation() != coveredAt);
    }
};

QTEST_MAIN(PacedAnimationTest)
#include "tst_pacedanimation.moc"
