// Paced animations: their values follow the clock with the given timing. In a window drawn in
// software, or not the active one, they step on one shared beat, so the window draws a frame per
// step and not per display refresh; in the active window of a GPU they move with every frame.
// Nothing moves or is drawn while the window does not show.
#include "ViewTest.h"
#include "ui/illustration/PacedAnimation.h"
#include "ui/illustration/WindowPace.h"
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

// A 0.4 s fade, started by hand, beside an 8 s turn.
constexpr QByteArrayView fadingPage = R"(
    import QtQuick
    import Quorvinex.Ui
    Item {
        Rectangle {
            objectName: "square"
            anchors.centerIn: parent
            width: 40
            height: 40
            color: "white"
            PacedAnimation on rotation { running: true; from: 0; to: 360; duration: 8000; framesPerSecond: 6 }
            PacedAnimation on opacity {
                objectName: "fade"
                from: 1; to: 0; duration: 400; loops: 1; framesPerSecond: 6
                easing.type: Easing.Bezier
                easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
            }
        }
    })";

// The decorations' pace decided by the variable while it lives, for windows shown meanwhile.
struct ForcedPace {
    explicit ForcedPace(const char *pace)
    {
        qputenv("QUORVINEX_DECORATIONS", pace);
    }
    ~ForcedPace()
    {
        qunsetenv("QUORVINEX_DECORATIONS");
    }
    ForcedPace(const ForcedPace &) = delete;
    ForcedPace &operator=(const ForcedPace &) = delete;
};

// The values `property` of `object` has in the frames a window makes, as each goes to be drawn
// (after the window's own animations have moved).
struct FrameValues {
    FrameValues(QQuickWindow &window, QObject *object, const char *property)
    {
        m_connection = QObject::connect(&window, &QQuickWindow::afterAnimating, object, [this, object, property] {
            values.append(object->property(property).toReal());
        });
    }
    ~FrameValues()
    {
        QObject::disconnect(m_connection);
    }
    FrameValues(const FrameValues &) = delete;
    FrameValues &operator=(const FrameValues &) = delete;

    [[nodiscard]] int distinct() const
    {
        QList<qreal> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        return int(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
    }

    QList<qreal> values;

private:
    QMetaObject::Connection m_connection;
};

// A small window that takes the focus from the others.
struct OtherWindow {
    OtherWindow()
    {
        window.setColor(Qt::darkBlue);
        window.setGeometry(600, 20, 100, 100);
        window.show();
        window.requestActivate();
    }
    QQuickWindow window;
};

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

    void rendererClassification_data()
    {
        QTest::addColumn<int>("api");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("cpuDevice");
        QTest::addColumn<bool>("software");

        const int gl = QSGRendererInterface::OpenGL;
        const int vulkan = QSGRendererInterface::Vulkan;
        QTest::newRow("llvmpipe") << gl << u"llvmpipe (LLVM 15.0.6, 256 bits)"_s << false << true;
        QTest::newRow("softpipe") << gl << u"softpipe"_s << false << true;
        QTest::newRow("swrast") << gl << u"Software Rasterizer"_s << false << true;
        QTest::newRow("Mesa Intel") << gl << u"Mesa Intel(R) UHD Graphics 620 (KBL GT2)"_s << false << false;
        // Names LLVM too, which is no sign of software.
        QTest::newRow("radeonsi") << gl << u"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)"_s << false << false;
        QTest::newRow("NVIDIA") << gl << u"NVIDIA GeForce RTX 3060/PCIe/SSE2"_s << false << false;
        QTest::newRow("OpenGL, no name") << gl << QString() << false << true;
        QTest::newRow("software scene graph") << int(QSGRendererInterface::Software) << QString() << false << true;
        QTest::newRow("Vulkan on the processor") << vulkan << u"llvmpipe (LLVM 15.0.6, 256 bits)"_s << true << true;
        QTest::newRow("Vulkan, any CPU device") << vulkan << u"SwiftShader Device (Subzero)"_s << true << true;
        QTest::newRow("Vulkan on radv") << vulkan << u"AMD Radeon RX 6600 (RADV NAVI23)"_s << false << false;
        QTest::newRow("not known yet") << int(QSGRendererInterface::Unknown) << QString() << false << true;
    }

    void rendererClassification()
    {
        QFETCH(int, api);
        QFETCH(QString, name);
        QFETCH(bool, cpuDevice);
        QFETCH(bool, software);
        const WindowPace::Renderer renderer{QSGRendererInterface::GraphicsApi(api), name, cpuDevice};
        QCOMPARE(WindowPace::drawsInSoftware(renderer), software);
    }

    // The tests' virtual display draws in software (Mesa's llvmpipe): the active window steps all
    // the same.
    void stepsOnThisRenderer()
    {
        auto view = ViewTest::show(fadingPage, {200, 200});
        QVERIFY(view);
        view->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(view.get()));
        WindowPace *pace = WindowPace::of(view.get());
        QTRY_COMPARE(pace->renderer().api, QSGRendererInterface::OpenGL);
        if (!WindowPace::drawsInSoftware(pace->renderer()))
            QSKIP(qPrintable(u"A GPU draws this display: "_s + pace->renderer().name));
        QVERIFY(!pace->isSmooth());
    }

    // Drawn smoothly, the value moves in every frame and a 0.4 s fade passes through many values;
    // when another window takes the focus, the beat takes over, and gives back with the focus.
    void movesWithEveryFrameWhileSmooth()
    {
        const ForcedPace smooth("smooth");
        auto view = ViewTest::show(fadingPage, {200, 200});
        QVERIFY(view);
        view->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(view.get()));
        QTRY_VERIFY(WindowPace::of(view.get())->isSmooth());
        auto *square = ViewTest::find(*view, u"square"_s);
        auto *fade = square->findChild<PacedAnimation *>(u"fade"_s);
        QVERIFY(fade);

        {
            FrameValues turn(*view, square, "rotation");
            QTRY_VERIFY_WITH_TIMEOUT(turn.values.size() >= 30, 60000);
            QCOMPARE(turn.distinct(), turn.values.size());
        }

        // The frames come as fast as the display takes them; a loaded machine makes fewer, so
        // one fade of a few is enough.
        int mostValues = 0;
        for (int attempt = 0; attempt < 3 && mostValues < 10; ++attempt) {
            FrameValues fading(*view, square, "opacity");
            fade->setRunning(true);
            QTRY_VERIFY(!fade->isRunning());
            QCOMPARE(square->opacity(), 0.0);
            // Lower in each frame until it is out.
            for (qsizetype i = 1; i < fading.values.size() && fading.values[i - 1] > 0; ++i)
                QVERIFY2(fading.values[i] < fading.values[i - 1], qPrintable(u"frame %1 of the fade"_s.arg(i)));
            mostValues = std::max(mostValues, fading.distinct());
            square->setOpacity(1);
        }
        QVERIFY2(mostValues >= 10, qPrintable(u"%1 values in a fade"_s.arg(mostValues)));

        OtherWindow other;
        QVERIFY(QTest::qWaitForWindowActive(&other.window));
        QTRY_VERIFY(!WindowPace::of(view.get())->isSmooth());
        QTest::qWait(200);
        QElapsedTimer clock;
        clock.start();
        FrameCount count(*view);
        const int turns = changesWithin(square, "rotation", 1500);
        const double seconds = clock.elapsed() / 1000.0;
        QVERIFY2(turns <= 6 * seconds + 1, qPrintable(u"%1 steps in %2 s"_s.arg(turns).arg(seconds)));
        QVERIFY2(count.frames <= 6 * seconds + 2, qPrintable(u"%1 frames in %2 s"_s.arg(int(count.frames)).arg(seconds)));

        view->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(view.get()));
        QTRY_VERIFY(WindowPace::of(view.get())->isSmooth());
        FrameValues turn(*view, square, "rotation");
        QTRY_VERIFY_WITH_TIMEOUT(turn.values.size() >= 30, 60000);
        QCOMPARE(turn.distinct(), turn.values.size());
    }

    // Told to step, the active window steps as on a software renderer.
    void stepsWhenTold()
    {
        const ForcedPace stepped("stepped");
        auto view = ViewTest::show(fadingPage, {200, 200});
        QVERIFY(view);
        view->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(view.get()));
        auto *square = ViewTest::find(*view, u"square"_s);
        QTRY_VERIFY(square->rotation() > 0);
        QVERIFY(!WindowPace::of(view.get())->isSmooth());
        QElapsedTimer clock;
        clock.start();
        const int turns = changesWithin(square, "rotation", 1000);
        const double seconds = clock.elapsed() / 1000.0;
        QVERIFY2(turns <= 6 * seconds + 1, qPrintable(u"%1 steps in %2 s"_s.arg(turns).arg(seconds)));
        QVERIFY(turns > 0);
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
