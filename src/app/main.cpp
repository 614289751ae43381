// quorvinex-desktop: the application. One copy per user; it opens the one window over the root
// state with the installation's settings.

#include "app/AppLog.h"
#include "app/AppWindow.h"
#include "app/SingleInstance.h"
#include "engines/runtime/LlamaBackend.h"
#include "service/ComputerName.h"
#include "service/InstallationSettings.h"

#include <QGuiApplication>
#include <QQmlExtensionPlugin>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QThreadPool>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <sys/socket.h>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(Quorvinex_UiPlugin)

using namespace Qt::Literals::StringLiterals;

namespace
{

// The reverse-DNS id of the desktop entry, the icon and the single-instance socket.
// QUORVINEX_APPLICATION_ID replaces it (empty: no single-instance check), for tests and demos.
QString applicationID()
{
    if (qEnvironmentVariableIsSet("QUORVINEX_APPLICATION_ID"))
        return qEnvironmentVariable("QUORVINEX_APPLICATION_ID");
    return u"com.quorvinex.desktop"_s;
}

void say(const char *text)
{
    std::printf("quorvinex-desktop: %s\n", text);
    std::fflush(stdout);
}

// SIGTERM (the session's end, a service manager) and SIGINT end the program as Ctrl+Q does, so
// that the models' work stops and the window goes in order. The handler only writes to a socket,
// which the event loop reads.
void quitOnTerminationSignals()
{
    static int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
        return;
    auto *notifier = new QSocketNotifier(ends[1], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char byte = 0;
        while (::read(ends[1], &byte, 1) > 0) { }
        QGuiApplication::quit();
    });
    struct sigaction action {
    };
    action.sa_handler = [](int signal) {
        const int saved = errno;
        const char byte = 1;
        (void)!::write(ends[0], &byte, 1);
        // A second signal ends the program at once, should the orderly end hang.
        ::signal(signal, SIG_DFL);
        errno = saved;
    };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    // Where Mesa's software renderer draws the window, it starts a thread per core; the window's
    // few small frames a second draw as fast on two, and the models' threads keep the other cores.
    // A setting of the user's own stays.
    if (!qEnvironmentVariableIsSet("LP_NUM_THREADS"))
        qputenv("LP_NUM_THREADS", "2");
    QGuiApplication app(argc, argv);
    QGuiApplication::setOrganizationName(u"Quorvinex"_s);
    QGuiApplication::setApplicationName(u"QuorvinexDesktop"_s);
    QGuiApplication::setApplicationDisplayName(u"Quorvinex"_s);
    QGuiApplication::setApplicationVersion(QStringLiteral(QUORVINEX_VERSION));
    const QString id = applicationID();
    if (!id.isEmpty())
        QGuiApplication::setDesktopFileName(id);

    SingleInstance instance(id);
    if (instance.handOverToRunningCopy()) {
        switch (instance.handOver()) {
        case SingleInstance::HandOver::Raised:
            say("already running; asked that copy to come to the front, and it brought its window to the front");
            break;
        case SingleInstance::HandOver::Unconfirmed:
            say("already running; asked that copy to come to the front, but it has not confirmed that it did");
            break;
        case SingleInstance::HandOver::None:
        case SingleInstance::HandOver::NotAsked:
            say("already running, but that copy could not be asked to come to the front");
            break;
        }
        return 0;
    }
    // Only the copy that stays: a later one has no event loop to notice the signal and still ends
    // at once, also while it waits for the running copy's answer.
    quitOnTerminationSignals();

    // The compute backends are read from disk and a GPU driver may take a moment to start; the
    // first screen's processor test waits for them, so they load now, beside the window.
    QThreadPool::globalInstance()->start(&LlamaBackend::ensureInitialized);

    // Asks hostnamed now, so the computer's name is known before a pairing request sends it.
    (void)ComputerName::instance();

    QString settingsError;
    if (!InstallationSettings::install(InstallationSettings::fromFileAndEnvironment(), &settingsError))
        std::fprintf(stderr, "quorvinex-desktop: %s\n", qPrintable(settingsError));

    AppWindow appWindow;
    QQuickWindow *window = appWindow.window();
    if (!window)
        return 1;
    appWindow.show();
    // Comes from the render thread; seen in the log with QT_LOGGING_RULES="quorvinex.app.debug=true".
    QObject::connect(
        window,
        &QQuickWindow::frameSwapped,
        window,
        [] {
            qCDebug(quorvinexApp) << "The window drew its first frame";
        },
        Qt::SingleShotConnection);
    QObject::connect(&instance, &SingleInstance::activationRequested, window, [window](const QString &activationToken) {
        // On Wayland a window takes the focus only with the token the desktop gave the later start;
        // Qt's Wayland plugin reads it from the environment when the window asks to be activated.
        if (!activationToken.isEmpty())
            qputenv("XDG_ACTIVATION_TOKEN", activationToken.toLatin1());
        window->show();
        window->raise();
        window->requestActivate();
        say("another start asked for this window; brought it to the front");
    });

    return QGuiApplication::exec();
}
