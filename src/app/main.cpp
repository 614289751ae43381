// quorvinex-desktop: the application. One copy per user; it opens the one window over the root
// state, with the shared text and vision engines and the installation's settings.

#include "AppState.h"
#include "InstallationSettings.h"
#include "MacMLXEngine.h"
#include "MacVisionEngine.h"
#include "QmlTypes.h"
#include "SingleInstance.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickWindow>
#include <QScreen>

#include <cstdio>

Q_IMPORT_QML_PLUGIN(Quorvinex_UiPlugin)

using namespace Qt::Literals::StringLiterals;

namespace {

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

    QString settingsError;
    if (!InstallationSettings::install(InstallationSettings::fromFileAndEnvironment(), &settingsError))
        std::fprintf(stderr, "quorvinex-desktop: %s\n", qPrintable(settingsError));

    MacMLXEngine &text = MacMLXEngine::shared();
    MacVisionEngine &vision = MacVisionEngine::shared();
    AppState state(AppState::Engines{text, text, vision, vision});
    AppStateSingleton::setInstance(&state);

    QQmlApplicationEngine engine;
    engine.addImportPath(u"qrc:/qt/qml"_s);
    QObject::connect(&engine, &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
                     Qt::QueuedConnection);
    engine.load(QUrl(u"qrc:/qt/qml/Quorvinex/Ui/MainWindow.qml"_s));
    if (engine.rootObjects().isEmpty())
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    if (QScreen *screen = window->screen()) {
        const QRect available = screen->availableGeometry();
        window->setPosition(available.center() - QPoint(window->width() / 2, window->height() / 2));
    }
    window->show();
    QObject::connect(&instance, &SingleInstance::activationRequested, window, [window] {
        window->show();
        window->raise();
        window->requestActivate();
        say("another start asked for this window; brought it to the front");
    });

    // The engine is destroyed before the state its views show.
    return QGuiApplication::exec();
}
