// bench_animations: what the always-running animations cost. Each scene is shown in its own
// window on the session's display (software GL under Xvfb) for a while; the figures are the
// process's CPU time (all threads, render thread included) over the wall time, the frames the
// window presented and their rate. A static page, the logo at rest and a small turning square (the
// cost of drawing the window at all) are the references. The last three scenes are the window's
// resting screens on the stand-in state, each measured three ways: stepped as on this renderer
// (the window active), then made smooth with QUORVINEX_DECORATIONS=smooth, once active and once
// with another window active (where it steps again). The frame rate of the smooth, active window is
// what the frame clock gives on this display.
//
// usage: bench_animations [seconds per scene, default 10] [only the scenes whose names contain this]
// Environment: QUORVINEX_BENCH_SIZE, the window's size (default 1000x600, the window's own).

#include "BenchFigures.h"
#include "ViewTest.h"
#include "ui/illustration/WindowPace.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

using namespace Qt::Literals::StringLiterals;

namespace
{
constexpr QByteArrayView staticPage = R"(
    import QtQuick
    import Quorvinex.Ui
    Rectangle {
        color: AppPalette.pageBackground
        Text {
            anchors.centerIn: parent
            text: "Nothing moves here"
            color: AppPalette.textSecondary
            font.family: Fonts.system
            font.pixelSize: 15
        }
    })";

// The cost of any frame at all: the whole window is drawn again for a 20-point square.
constexpr QByteArrayView turningSquare = R"(
    import QtQuick
    import Quorvinex.Ui
    Rectangle {
        color: AppPalette.pageBackground
        Rectangle {
            anchors.centerIn: parent
            width: 20
            height: 20
            color: AppPalette.accent
            NumberAnimation on rotation { from: 0; to: 360; duration: 8000; loops: Animation.Infinite }
        }
    })";

constexpr QByteArrayView logoAtRest = R"(
    import QtQuick
    import Quorvinex.Ui
    Rectangle {
        color: AppPalette.pageBackground
        AppLogoView { anchors.centerIn: parent; size: 44; style: LogoTextStyle.CirclingWord; reduceMotion: true }
    })";

constexpr QByteArrayView panelLogo = R"(
    import QtQuick
    import Quorvinex.Ui
    Rectangle {
        color: AppPalette.pageBackground
        AppLogoView { anchors.centerIn: parent; size: 44; style: LogoTextStyle.CirclingWord }
    })";

constexpr QByteArrayView titleBarLogo = R"(
    import QtQuick
    import Quorvinex.Ui
    Rectangle {
        color: AppPalette.pageBackground
        AppLogoView { anchors.centerIn: parent; size: 20; style: LogoTextStyle.None }
    })";

constexpr QByteArrayView pairingAndRadar = R"(
    import QtQuick
    import Quorvinex.Ui
    Rectangle {
        color: AppPalette.pageBackground
        Row {
            anchors.centerIn: parent
            spacing: 60
            PairingFlowAnimation { anchors.verticalCenter: parent.verticalCenter }
            RadarWaitingIcon { anchors.verticalCenter: parent.verticalCenter }
        }
    })";

constexpr QByteArrayView allTogether = R"(
    import QtQuick
    import Quorvinex.Ui
    Rectangle {
        color: AppPalette.pageBackground
        AppLogoView { x: 20; y: 14; size: 20; style: LogoTextStyle.None }
        Row {
            anchors.centerIn: parent
            spacing: 60
            AppLogoView { anchors.verticalCenter: parent.verticalCenter; size: 44; style: LogoTextStyle.CirclingWord }
            PairingFlowAnimation { anchors.verticalCenter: parent.verticalCenter }
            RadarWaitingIcon { anchors.verticalCenter: parent.verticalCenter }
        }
    })";

// The whole window's content in its three resting screens, on the stand-in state.
constexpr QByteArrayView signInScreen = R"(
    import QtQuick
    import Quorvinex.Ui
    import Quorvinex.StandIns
    SplashView { appState: StandInAppState { phaseKind: AppPhase.SignedOut } })";

constexpr QByteArrayView waitingScreen = R"(
    import QtQuick
    import Quorvinex.Ui
    import Quorvinex.StandIns
    SplashView { appState: StandInAppState { phaseKind: AppPhase.PendingApproval } })";

constexpr QByteArrayView dashboardScreen = R"(
    import QtQuick
    import Quorvinex.Ui
    import Quorvinex.StandIns
    SplashView { appState: StandInAppState { phaseKind: AppPhase.Approved; modelsReady: true } })";

constexpr QByteArrayView ambientAndSquare = R"(
    import QtQuick
    import Quorvinex.Ui
    Item {
        AmbientBackground { anchors.fill: parent }
        Rectangle {
            anchors.centerIn: parent
            width: 20
            height: 20
            color: AppPalette.accent
            NumberAnimation on rotation { from: 0; to: 360; duration: 8000; loops: Animation.Infinite }
        }
    })";

QSize windowSize()
{
    const QStringList size = qEnvironmentVariable("QUORVINEX_BENCH_SIZE", u"1000x600"_s).split(u'x');
    return size.size() == 2 ? QSize(size[0].toInt(), size[1].toInt()) : QSize(1000, 600);
}

struct Scene {
    const char *name;
    QByteArrayView qml;
    // One of the window's resting screens: measured in each pace.
    bool resting = false;
};

// How a scene is shown: its pace as the renderer decides or smooth, and which window is active.
struct Pace {
    enum Focus { Untouched, Here, Elsewhere };
    const char *name;
    bool smooth;
    Focus focus;
};

// Shows `scene`, lets its first frames (effect passes, shader builds) pass, then measures.
bool measure(const Scene &scene, const Pace &pace, int seconds)
{
    const QString name =
        pace.name ? u"%1, %2"_s.arg(QString::fromLatin1(scene.name), QString::fromLatin1(pace.name)) : QString::fromLatin1(scene.name);
    if (pace.smooth)
        qputenv("QUORVINEX_DECORATIONS", "smooth");
    auto view = ViewTest::show(scene.qml, windowSize());
    qunsetenv("QUORVINEX_DECORATIONS");
    if (!view) {
        std::printf("%-60s could not be shown (see the warnings above)\n", qPrintable(name));
        return false;
    }
    // Another window takes the focus, as when the user works elsewhere.
    QQuickWindow other;
    other.setColor(Qt::darkBlue);
    other.setGeometry(windowSize().width() + 20, 0, 100, 100);
    if (pace.focus != Pace::Untouched) {
        QWindow &focused = pace.focus == Pace::Here ? static_cast<QWindow &>(*view) : other;
        focused.show();
        focused.requestActivate();
        if (!QTest::qWaitForWindowActive(&focused))
            std::printf("%-60s (its window did not become active)\n", qPrintable(name));
    }
    std::atomic<int> frames = 0;
    // frameSwapped comes from the render thread with the threaded loop: count it there.
    QObject::connect(
        view.get(),
        &QQuickWindow::frameSwapped,
        view.get(),
        [&frames] {
            ++frames;
        },
        Qt::DirectConnection);
    QTest::qWait(1500);

    frames = 0;
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(seconds * 1000);
    const double elapsed = double(wall.nsecsElapsed()) / 1e9;
    const double cpu = processCpuSeconds() - cpuBefore;
    const int rendered = frames;
    std::printf("%-60s cpu %6.1f%% of one core  (%5.2f s in %5.2f s)  frames %5d  %6.1f fps  %6.2f ms cpu/frame  %s\n",
                qPrintable(name),
                100.0 * cpu / elapsed,
                cpu,
                elapsed,
                rendered,
                rendered / elapsed,
                rendered ? 1000.0 * cpu / rendered : 0.0,
                WindowPace::of(view.get())->isSmooth() ? "smooth" : "stepped");
    // Known once the window has drawn a frame with its pace watching.
    static bool rendererShown = false;
    const QString renderer = WindowPace::of(view.get())->renderer().name;
    if (!rendererShown && !renderer.isEmpty()) {
        rendererShown = true;
        std::printf("  (drawn by %s)\n", qPrintable(renderer));
    }
    std::fflush(stdout);
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    // The same graphics path as the view tests: OpenGL through Mesa's software rasteriser.
    if (qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"))
        qputenv("QSG_RHI_BACKEND", "opengl");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 10;

    const Scene scenes[] = {
        {"static page (reference)", staticPage},
        {"44-pt circlingWord logo at rest (reference)", logoAtRest},
        {"small turning square (reference: any frame)", turningSquare},
        {"44-pt circlingWord logo", panelLogo},
        {"20-pt title-bar logo", titleBarLogo},
        {"pairing flow + radar icon", pairingAndRadar},
        {"both logos + pairing flow + radar icon", allTogether},
        {"ambient background + turning square", ambientAndSquare},
        {"screen: sign-in", signInScreen, true},
        {"screen: waiting", waitingScreen, true},
        {"screen: dashboard", dashboardScreen, true},
    };
    const Pace asBefore = {nullptr, false, Pace::Untouched};
    const Pace resting[] = {
        {"stepped, active", false, Pace::Here},
        {"smooth, active", true, Pace::Here},
        {"smooth, not active", true, Pace::Elsewhere},
    };
    std::printf("%d s per scene, %d x %d window, platform %s, render loop %s, graphics %s\n",
                seconds,
                windowSize().width(),
                windowSize().height(),
                qPrintable(QGuiApplication::platformName()),
                qEnvironmentVariableIsEmpty("QSG_RENDER_LOOP") ? "default" : qPrintable(qEnvironmentVariable("QSG_RENDER_LOOP")),
                qEnvironmentVariable("QSG_RHI_BACKEND").toUtf8().constData());
    bool allShown = true;
    const QString filter = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    for (const Scene &scene : scenes) {
        if (!QString::fromLatin1(scene.name).contains(filter))
            continue;
        if (!scene.resting) {
            allShown = measure(scene, asBefore, seconds) && allShown;
            continue;
        }
        for (const Pace &pace : resting)
            allShown = measure(scene, pace, seconds) && allShown;
    }
    return allShown ? 0 : 1;
}
