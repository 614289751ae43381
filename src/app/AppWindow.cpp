/*
 * Hands the root state to the QML singleton, loads the main window's document and keeps the window
 * it yields, which show() centres and displays.
 */
#include "app/AppWindow.h"

#include "app/AppLog.h"
#include "engines/runtime/ComputeDevice.h"
#include "engines/runtime/LlamaBackend.h"
#include "engines/text/MacMLXEngine.h"
#include "engines/vision/MacVisionEngine.h"
#include "ui/QmlTypes.h"

#include <QQuickWindow>
#include <QScreen>

using namespace Qt::Literals::StringLiterals;

AppWindow::AppWindow()
    : AppWindow(AppState::Timing())
{
}

AppWindow::AppWindow(const AppState::Timing &timing)
    : m_state({MacMLXEngine::shared(), MacVisionEngine::shared()}, ComputeDevice::metricsDevice(), timing)
{
    // Comes before the load, so the state is in place when the views are created.
    AppStateSingleton::setInstance(&m_state);
    m_engine.addImportPath(u"qrc:/qt/qml"_s);
    m_engine.load(QUrl(u"qrc:/qt/qml/Quorvinex/Ui/MainWindow.qml"_s));
    if (!m_engine.rootObjects().isEmpty())
        m_window = qobject_cast<QQuickWindow *>(m_engine.rootObjects().constFirst());
    // The engine reports errors of the QML itself; this covers a document that loads as something else.
    if (!m_window)
        qCWarning(quorvinexApp) << "The main window could not be made";
}

AppWindow::~AppWindow()
{
    LlamaBackend::stopAllWork(std::chrono::seconds(10));
}

void AppWindow::show()
{
    if (!m_window)
        return;
    if (QScreen *screen = m_window->screen()) {
        const QRect available = screen->availableGeometry();
        // On a 1920-pixel-wide area starting at 0, center() is 959, so a window 1000 wide goes to
        // x = 459.
        m_window->setPosition(available.center() - QPoint(m_window->width() / 2, m_window->height() / 2));
    }
    m_window->show();
}
