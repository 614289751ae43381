/*
 * Combines Qt's exposure and visibility with X11 visibility notices into one seen flag. Expose
 * events, visibility changes and native notices all lead to reconsider(), which signals only when
 * the result changes. The X11 request needs the native window, so it is tried at construction and
 * again at each expose until it succeeds.
 */
#include "ui/window/WindowSight.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <memory>

WindowSight *WindowSight::of(QWindow *window)
{
    if (auto *sight = window->findChild<WindowSight *>(QString(), Qt::FindDirectChildrenOnly))
        return sight;
    return new WindowSight(window);
}

WindowSight::WindowSight(QWindow *window)
    : QObject(window)
    , m_window(window)
{
    window->installEventFilter(this);
    connect(window, &QWindow::visibilityChanged, this, &WindowSight::reconsider);
    // Elsewhere than on X11 there are no such notices to filter, and m_covered stays false.
    if (qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
        qGuiApp->installNativeEventFilter(this);
    askForVisibilityNotices();
    reconsider();
}

WindowSight::~WindowSight()
{
    // The application object may be gone before the window is.
    if (qGuiApp)
        qGuiApp->removeNativeEventFilter(this);
}

bool WindowSight::isSeen() const
{
    return m_seen;
}

// Adds visibility changes to the events the X server sends for the window, once it exists there.
void WindowSight::askForVisibilityNotices()
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    // Asks once per object: m_x11Window is set only at the end, so an early return leaves the next
    // expose to try again. The handle is checked because winId() would otherwise create the native
    // window.
    if (!x11 || m_x11Window || !m_window || !m_window->handle())
        return;
    // Other platforms may offer the interface without a connection of their own (offscreen does):
    // their windows are never covered by another client's.
    xcb_connection_t *connection = x11->connection();
    if (!connection)
        return;
    const auto window = xcb_window_t(m_window->winId());
    const std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&free)> attributes(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr),
        &free);
    if (!attributes)
        return;
    // Setting the mask replaces this client's whole selection, so the bits already chosen are
    // kept; without them Qt would stop receiving its own events for the window.
    const uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_VISIBILITY_CHANGE;
    xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);
    m_x11Window = window;
}

bool WindowSight::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Expose) {
        askForVisibilityNotices();
        reconsider();
    }
    return QObject::eventFilter(watched, event);
}

bool WindowSight::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (!m_x11Window || eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    // The top bit marks events sent by another client and is masked off to compare the bare type.
    if ((event->response_type & 0x7f) != XCB_VISIBILITY_NOTIFY)
        return false;
    const auto *notice = reinterpret_cast<const xcb_visibility_notify_event_t *>(event);
    if (notice->window == m_x11Window) {
        // A partly covered window still counts as seen.
        m_covered = notice->state == XCB_VISIBILITY_FULLY_OBSCURED;
        reconsider();
    }
    // False even for our own notice, so that the event goes on to Qt and other filters.
    return false;
}

void WindowSight::reconsider()
{
    const QWindow::Visibility visibility = m_window ? m_window->visibility() : QWindow::Hidden;
    const bool seen = m_window && m_window->isExposed() && !m_covered && visibility != QWindow::Hidden && visibility != QWindow::Minimized;
    if (seen == m_seen)
        return;
    m_seen = seen;
    Q_EMIT seenChanged();
}
