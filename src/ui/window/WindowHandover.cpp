/*
 * Starts a window manager move or resize, then filters the window's mouse events until that press
 * is over. m_window doubles as the state: while it is set, further starts are refused. As a
 * QPointer it clears itself when the window is destroyed, which allows hand-overs again.
 */
#include "ui/window/WindowHandover.h"

#include "ui/UiLog.h"

#include <QMouseEvent>

WindowHandover::WindowHandover(QObject *parent)
    : QObject(parent)
{
}

bool WindowHandover::move(QWindow *window)
{
    if (!window || m_window)
        return false;
    return handOver(window, window->startSystemMove());
}

bool WindowHandover::resize(QWindow *window, Qt::Edges edges)
{
    if (!window || m_window)
        return false;
    return handOver(window, window->startSystemResize(edges));
}

bool WindowHandover::handOver(QWindow *window, bool started)
{
    if (!started)
        return false;
    qCDebug(quorvinexUi) << "The window manager took the press";
    m_window = window;
    // Installed only after a successful start, so a refused press keeps its motion events.
    window->installEventFilter(this);
    return true;
}

void WindowHandover::finish()
{
    if (m_window) {
        qCDebug(quorvinexUi) << "The handed-over press ended";
        m_window->removeEventFilter(this);
    }
    m_window = nullptr;
}

bool WindowHandover::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseMove:
        // Motion with a button held is swallowed here, before the views can take it for a drag.
        if (static_cast<QMouseEvent *>(event)->buttons() != Qt::NoButton)
            return true;
        // The button came up where we could not see it (the window manager kept the release).
        finish();
        break;
    case QEvent::MouseButtonPress:
    // A new press also shows that the old one is over. Both events go on to the views.
    case QEvent::MouseButtonRelease:
        finish();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
