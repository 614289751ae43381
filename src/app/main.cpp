// quorvinex-desktop: the application. One copy per user; it opens the one window over the root
// state with the installation's settings.

#include "app/AppWindow.h"
#include "app/SingleInstance.h"
#include "engines/runtime/LlamaBackend.h"
#include "service/ComputerName.h"
#include "service/InstallationSettings.h"

#include <QGuiApplication>
#include <QQmlExtensionPlugin>
#include <QQuickWindow>
#include <QThreadPool>

#include <cstdio>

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
        say("already running; brought that window to the front");
        return 0;
    }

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
