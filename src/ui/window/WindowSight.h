#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>
#include <QWindow>

// Whether a window can be seen: shown, not minimised, exposed, and not wholly covered by other
// windows. Qt reports the first three; on X11 it does not ask the server about covering windows,
// so this asks for the window's visibility notices itself. (A compositing desktop never reports a
// window as covered; there the window counts as seen.) One per window, made on first use.
class WindowSight : public QObject, public QAbstractNativeEventFilter
{
    Q_OBJECT

public:
    [[nodiscard]] static WindowSight *of(QWindow *window);
    ~WindowSight() override;

    [[nodiscard]] bool isSeen() const;

Q_SIGNALS:
    void seenChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    explicit WindowSight(QWindow *window);
    void askForVisibilityNotices();
    void reconsider();

    QPointer<QWindow> m_window;
    quint32 m_x11Window = 0;
    bool m_covered = false;
    bool m_seen = false;
};
