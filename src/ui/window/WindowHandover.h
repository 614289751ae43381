#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

// Moves and resizes a frameless window through the window manager, from a press in its views.
//
// From the hand-over until the button comes up the window manager holds the pointer, yet Qt Quick
// still counts the press as under way. On X11, Qt 6.4 passes the release on only once the window
// has moved: as a jump of the pointer with the button still held, then the release. The press's
// grabs read that jump as a fresh drag (the background's drag handler keeps a grab even on a press
// that an edge took), and a second start carries the pointer position from before the move: the
// window manager then moves the window with the button already up, or puts it off screen. So one
// press hands over at most once, and until the button comes up the views see no motion of it; the
// release itself still reaches them, so every grab of the press ends as usual.
class WindowHandover : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit WindowHandover(QObject *parent = nullptr);

    // Whether the window manager took the press: false where it cannot move windows, or when this
    // press was handed over already.
    Q_INVOKABLE bool move(QWindow *window);
    Q_INVOKABLE bool resize(QWindow *window, Qt::Edges edges);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool handOver(QWindow *window, bool started);
    void finish();

    QPointer<QWindow> m_window;
};
