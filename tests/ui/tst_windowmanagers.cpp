// The window moved and resized under real X11 window managers, the way a person does it: each
// manager runs on a virtual display of its own with the application on it, and the pointer is
// driven through XTest. Every drag is checked after the release (the geometry the window manager
// was told to reach, the minimum size held), after the pointer moves on with the button up (a move
// that did not end would take the window along) and by the next drag, which starts from wherever
// the last one left the window. The test also listens to what the application asks of the window
// manager: one start per drag, from where the pointer really was, and nothing else but a cancel.
// About 17 seconds per window manager, 50 in all.
#include "ChildProcess.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace
{

constexpr QSize screenSize(1600, 1000);
constexpr QSize minimumSize(900, 560);
constexpr int waitMs = 20000;
constexpr uint32_t moveDirection = 8; // _NET_WM_MOVERESIZE_MOVE
constexpr uint32_t cancelDirection = 11; // _NET_WM_MOVERESIZE_CANCEL

template<typename T>
using Reply = std::unique_ptr<T, decltype(&free)>;

template<typename T>
Reply<T> reply(T *value)
{
    return Reply<T>(value, &free);
}

// A _NET_WM_MOVERESIZE request as the window manager receives it.
struct MoveResizeRequest {
    QPoint position;
    uint32_t direction = 0;
};

// The test's own connection to the virtual display: reads geometry, moves the pointer and presses
// its button through XTest, and hears the requests clients send the window manager on the root.
class XServer
{
public:
    explicit XServer(const QByteArray &name)
        : m_connection(xcb_connect(name.constData(), nullptr))
    {
        if (xcb_connection_has_error(m_connection))
            return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
        m_moveResize = atom("_NET_WM_MOVERESIZE");
        m_supported = atom("_NET_SUPPORTED");
        m_wmName = atom("_NET_WM_NAME");
        m_wmState = atom("WM_STATE");
        m_utf8 = atom("UTF8_STRING");
        m_probe = xcb_generate_id(m_connection);
        const uint32_t probeMask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_create_window(m_connection,
                          XCB_COPY_FROM_PARENT,
                          m_probe,
                          m_root,
                          0,
                          0,
                          1,
                          1,
                          0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT,
                          XCB_CW_EVENT_MASK,
                          &probeMask);
    }
    ~XServer()
    {
        xcb_disconnect(m_connection);
    }
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;

    [[nodiscard]] bool isConnected() const
    {
        return !xcb_connection_has_error(m_connection);
    }

    // Whether a window manager runs that moves windows on request.
    bool managerMovesWindows()
    {
        const QList<uint32_t> atoms = property(m_root, m_supported, XCB_ATOM_ATOM);
        return atoms.contains(m_moveResize);
    }

    // The application's window: mapped, managed, titled `title`; none when there is none yet.
    xcb_window_t findWindow(const QByteArray &title)
    {
        return findUnder(m_root, title);
    }

    // Where `window` is on the screen, and its size.
    QRect geometry(xcb_window_t window)
    {
        const auto place =
            reply(xcb_translate_coordinates_reply(m_connection, xcb_translate_coordinates(m_connection, window, m_root, 0, 0), nullptr));
        const auto size = reply(xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr));
        if (!place || !size)
            return {};
        return QRect(place->dst_x, place->dst_y, size->width, size->height);
    }

    void pointerTo(QPoint position)
    {
        xcb_test_fake_input(m_connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root, int16_t(position.x()), int16_t(position.y()), 0);
        sync();
    }
    void button(bool down)
    {
        xcb_test_fake_input(m_connection, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, m_root, 0, 0, 0);
        sync();
    }

    // Waits until the window manager has handled every request sent to it before this call: a
    // window manager redirects the resizing of a window of ours (one it does not manage), and
    // passes it on in turn.
    bool managerCaughtUp()
    {
        m_probeWidth = m_probeWidth == 1 ? 2 : 1;
        xcb_configure_window(m_connection, m_probe, XCB_CONFIG_WINDOW_WIDTH, &m_probeWidth);
        m_answered = false;
        return QTest::qWaitFor(
            [this] {
                pump();
                return m_answered;
            },
            waitMs);
    }

    // The move and resize requests heard since the last call, oldest first.
    QList<MoveResizeRequest> takeRequests()
    {
        pump();
        return std::exchange(m_requests, {});
    }

private:
    void pump()
    {
        sync();
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
            if ((event->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY) {
                const auto *notice = reinterpret_cast<xcb_configure_notify_event_t *>(event);
                if (notice->window == m_probe && notice->width == m_probeWidth)
                    m_answered = true;
            } else if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto *message = reinterpret_cast<xcb_client_message_event_t *>(event);
                if (message->type == m_moveResize) {
                    const uint32_t *data = message->data.data32;
                    m_requests.append({QPoint(int32_t(data[0]), int32_t(data[1])), data[2]});
                }
            }
            free(event);
        }
    }

    xcb_atom_t atom(const char *name)
    {
        const auto answer =
            reply(xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, uint16_t(strlen(name)), name), nullptr));
        return answer ? answer->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    QList<uint32_t> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
    {
        const auto answer =
            reply(xcb_get_property_reply(m_connection, xcb_get_property(m_connection, 0, window, name, type, 0, 4096), nullptr));
        if (!answer || answer->format != 32)
            return {};
        const auto *values = static_cast<const uint32_t *>(xcb_get_property_value(answer.get()));
        return QList<uint32_t>(values, values + xcb_get_property_value_length(answer.get()) / 4);
    }

    QByteArray text(xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
    {
        const auto answer =
            reply(xcb_get_property_reply(m_connection, xcb_get_property(m_connection, 0, window, name, type, 0, 1024), nullptr));
        if (!answer || answer->format != 8)
            return {};
        return QByteArray(static_cast<const char *>(xcb_get_property_value(answer.get())), xcb_get_property_value_length(answer.get()));
    }

    xcb_window_t findUnder(xcb_window_t parent, const QByteArray &title)
    {
        const auto tree = reply(xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, parent), nullptr));
        if (!tree)
            return XCB_WINDOW_NONE;
        const xcb_window_t *children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            const auto attributes =
                reply(xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, children[i]), nullptr));
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
                continue;
            if (text(children[i], m_wmName, m_utf8) == title && !property(children[i], m_wmState, m_wmState).isEmpty())
                return children[i];
            if (const xcb_window_t found = findUnder(children[i], title))
                return found;
        }
        return XCB_WINDOW_NONE;
    }

    void sync()
    {
        free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }

    xcb_connection_t *m_connection;
    xcb_window_t m_root = XCB_WINDOW_NONE;
    xcb_atom_t m_moveResize = XCB_ATOM_NONE;
    xcb_atom_t m_supported = XCB_ATOM_NONE;
    xcb_atom_t m_wmName = XCB_ATOM_NONE;
    xcb_atom_t m_wmState = XCB_ATOM_NONE;
    xcb_atom_t m_utf8 = XCB_ATOM_NONE;
    xcb_window_t m_probe = XCB_WINDOW_NONE;
    uint32_t m_probeWidth = 1;
    bool m_answered = false;
    QList<MoveResizeRequest> m_requests;
};

// One drag: pressed at `at` (a place on the window), moved by `by`.
struct Drag {
    QString name;
    Qt::Edges edges; // none: the background
    std::function<QPoint(QRect)> at;
    QPoint by;
};

uint32_t direction(Qt::Edges edges)
{
    if (edges == Qt::LeftEdge)
        return 7;
    if (edges == Qt::RightEdge)
        return 3;
    if (edges == Qt::TopEdge)
        return 1;
    if (edges == Qt::BottomEdge)
        return 5;
    return moveDirection;
}

// Where the window manager takes `before` when the pointer goes from `start` (where it took over)
// to `end`: resizing stops at the window's minimum size, with the opposite edge staying put.
QRect expectedGeometry(QRect before, Qt::Edges edges, QPoint start, QPoint end)
{
    const QPoint delta = end - start;
    if (!edges)
        return before.translated(delta);
    QRect after = before;
    if (edges & Qt::RightEdge)
        after.setWidth(std::max(before.width() + delta.x(), minimumSize.width()));
    if (edges & Qt::BottomEdge)
        after.setHeight(std::max(before.height() + delta.y(), minimumSize.height()));
    if (edges & Qt::LeftEdge)
        after.setLeft(std::min(before.left() + delta.x(), before.right() + 1 - minimumSize.width()));
    if (edges & Qt::TopEdge)
        after.setTop(std::min(before.top() + delta.y(), before.bottom() + 1 - minimumSize.height()));
    return after;
}

QString describe(const QList<MoveResizeRequest> &requests)
{
    QStringList parts;
    for (const MoveResizeRequest &request : requests)
        parts << u"%1 at %2,%3"_s.arg(request.direction).arg(request.position.x()).arg(request.position.y());
    return parts.join(u"; "_s);
}

QString describe(QRect rect)
{
    return u"%1,%2 %3x%4"_s.arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

// Xvfb -displayfd writes the number of the display it took on a line of its own, once it takes
// connections. Before it, in the same output, it may warn about displays that another server holds
// (one started beside this test, or in a chroot that shares the abstract sockets) and try the next.
std::optional<int> displayNumber(const QString &output)
{
    QStringList lines = output.split(u'\n');
    lines.removeLast(); // not ended yet
    for (const QString &line : std::as_const(lines)) {
        bool isNumber = false;
        const int number = line.trimmed().toInt(&isNumber);
        if (isNumber)
            return number;
    }
    return std::nullopt;
}

} // namespace

class WindowManagersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void dragAndResize_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addRow("openbox") << u"openbox"_s << QStringList{u"--sm-disable"_s};
        QTest::addRow("fluxbox") << u"fluxbox"_s << QStringList{};
        // Compositing: the window is drawn through the window manager's compositor.
        QTest::addRow("xfwm4") << u"xfwm4"_s << QStringList{u"--compositor=on"_s, u"--sm-client-disable"_s};
    }

    void dragAndResize()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        if (QStandardPaths::findExecutable(program).isEmpty())
            QSKIP(qPrintable(program + u" is not installed (scripts/setup installs it)"_s));

        ChildProcess server(QProcessEnvironment::systemEnvironment());
        server.start(u"Xvfb"_s,
                     {u"-displayfd"_s,
                      u"1"_s,
                      u"-nolisten"_s,
                      u"tcp"_s,
                      u"-screen"_s,
                      u"0"_s,
                      u"%1x%2x24"_s.arg(screenSize.width()).arg(screenSize.height())});
        QTRY_VERIFY_WITH_TIMEOUT(displayNumber(server.output()) || server.process().state() == QProcess::NotRunning, waitMs);
        const std::optional<int> number = displayNumber(server.output());
        QVERIFY2(number, qPrintable(server.output()));
        const QString displayName = u":%1"_s.arg(*number);
        XServer display(displayName.toLatin1());
        QVERIFY(display.isConnected());

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"DISPLAY"_s, displayName);
        environment.remove(u"WAYLAND_DISPLAY"_s);
        ChildProcess manager(environment);
        manager.start(program, arguments);
        QTRY_VERIFY2_WITH_TIMEOUT(display.managerMovesWindows(), qPrintable(manager.output()), waitMs);

        environment.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
        environment.insert(u"QSG_RHI_BACKEND"_s, u"opengl"_s);
        environment.insert(u"QUORVINEX_SERVICE_BASE_URL"_s, u"https://127.0.0.1:9/quorvinex-app"_s);
        environment.remove(u"QUORVINEX_APPLICATION_ID"_s);
        ChildProcess application(environment);
        application.start(QStringLiteral(QUORVINEX_DESKTOP_EXECUTABLE));
        xcb_window_t window = XCB_WINDOW_NONE;
        QTRY_VERIFY2_WITH_TIMEOUT((window = display.findWindow("Quorvinex")) != XCB_WINDOW_NONE, qPrintable(application.output()), waitMs);
        QTRY_COMPARE_WITH_TIMEOUT(display.geometry(window).size(), QSize(1000, 600), waitMs);
        // The window manager may still place the window: go on once two readings agree.
        QRect previous;
        const auto settled = [&] {
            const QRect now = display.geometry(window);
            return std::exchange(previous, now) == now;
        };
        QTRY_VERIFY_WITH_TIMEOUT(settled(), waitMs);
        display.takeRequests();

        const auto background = [](QRect r) {
            return r.topLeft() + QPoint(30, 300);
        };
        const auto right = [](QRect r) {
            return QPoint(r.right() - 2, r.top() + r.height() / 2);
        };
        const auto left = [](QRect r) {
            return QPoint(r.left() + 2, r.top() + r.height() / 2);
        };
        const auto top = [](QRect r) {
            return QPoint(r.left() + r.width() / 2, r.top() + 2);
        };
        const auto bottom = [](QRect r) {
            return QPoint(r.left() + r.width() / 2, r.bottom() - 2);
        };
        // Background drags lean sideways: the page scrolls up and down, and may take a drag that
        // starts vertically before the window does.
        const QList<Drag> drags = {
            {u"background"_s, {}, background, {120, 30}},
            {u"background again"_s, {}, background, {-160, -40}},
            {u"right edge out"_s, Qt::RightEdge, right, {80, 0}},
            {u"bottom edge out"_s, Qt::BottomEdge, bottom, {0, 50}},
            {u"left edge out"_s, Qt::LeftEdge, left, {-60, 0}},
            {u"top edge out"_s, Qt::TopEdge, top, {0, -40}},
            {u"left edge past the minimum"_s, Qt::LeftEdge, left, {300, 0}},
            {u"top edge past the minimum"_s, Qt::TopEdge, top, {0, 200}},
            {u"right edge out again"_s, Qt::RightEdge, right, {100, 0}},
            {u"bottom edge out again"_s, Qt::BottomEdge, bottom, {0, 40}},
            {u"right edge past the minimum"_s, Qt::RightEdge, right, {-400, 0}},
            {u"bottom edge past the minimum"_s, Qt::BottomEdge, bottom, {0, -300}},
            {u"background after resizing"_s, {}, background, {100, 20}},
            {u"bottom edge after moving"_s, Qt::BottomEdge, bottom, {0, 30}},
        };
        for (const Drag &drag : drags) {
            const QRect before = display.geometry(window);
            const QPoint from = drag.at(before);
            const QPoint to = from + drag.by;
            const auto where = [&] {
                return u"%1 with %2, from %3: "_s.arg(drag.name, program, describe(before));
            };

            display.pointerTo(from);
            display.button(true);
            constexpr int steps = 12;
            for (int step = 1; step <= steps; ++step) {
                display.pointerTo(from + drag.by * step / steps);
                QTest::qWait(20);
            }
            // One start, from where the pointer was on its way: Qt sends the last place it read,
            // which for an edge may already be a step past the press, and for the background is
            // where the drag got past its threshold.
            // A cancel ahead of the start belongs to the drag before: on a busy machine it may come
            // after that drag's wait.
            QList<MoveResizeRequest> requests;
            const auto startArrived = [&] {
                requests += display.takeRequests();
                while (!requests.isEmpty() && requests.constFirst().direction == cancelDirection)
                    requests.removeFirst();
                return !requests.isEmpty();
            };
            QTRY_VERIFY2_WITH_TIMEOUT(startArrived(), qPrintable(where() + u"no request"_s), waitMs);
            const MoveResizeRequest start = requests.constFirst();
            QVERIFY2(start.direction == direction(drag.edges), qPrintable(where() + describe(requests)));
            const bool onPath = start.position.x() >= std::min(from.x(), to.x()) && start.position.x() <= std::max(from.x(), to.x())
                && start.position.y() >= std::min(from.y(), to.y()) && start.position.y() <= std::max(from.y(), to.y());
            QVERIFY2(onPath, qPrintable(where() + describe(requests)));

            // The window manager has the pointer before the button comes up (fluxbox resizes only
            // at the release, so there is nothing to watch before it).
            QVERIFY2(display.managerCaughtUp(), qPrintable(where() + u"the window manager does not answer"_s));
            display.button(false);
            const QRect expected = expectedGeometry(before, drag.edges, start.position, to);
            QTRY_VERIFY2_WITH_TIMEOUT(display.geometry(window) == expected,
                                      qPrintable(where() + u"at %1, not %2"_s.arg(describe(display.geometry(window)), describe(expected))),
                                      waitMs);
            for (int step = 1; step <= 5; ++step) {
                display.pointerTo(to + QPoint(8, 5) * step);
                QTest::qWait(20);
            }
            // Time for a late request of the application to arrive, then for the window manager to
            // act on everything before it.
            QTest::qWait(500);
            QVERIFY(display.managerCaughtUp());
            QVERIFY2(display.geometry(window) == expected,
                     qPrintable(where() + u"moved on after the release, to %1"_s.arg(describe(display.geometry(window)))));
            requests += display.takeRequests();
            for (qsizetype i = 1; i < requests.size(); ++i)
                QVERIFY2(requests.at(i).direction == cancelDirection, qPrintable(where() + u"more requests: "_s + describe(requests)));
            QVERIFY(display.geometry(window).width() >= minimumSize.width());
            QVERIFY(display.geometry(window).height() >= minimumSize.height());
        }
        QCOMPARE(application.process().state(), QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(WindowManagersTest)
#include "tst_windowmanagers.moc"
