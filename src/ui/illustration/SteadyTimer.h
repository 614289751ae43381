#pragma once

#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

// A timer that counts real time. QML's Timer follows the window's animation clock, which runs
// ahead of or behind the wall clock where the display gives no steady refresh (virtual displays,
// remote desktops, some drivers).
class SteadyTimer : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    /// Milliseconds between two triggers.
    Q_PROPERTY(int interval READ interval WRITE setInterval NOTIFY intervalChanged)
    /// Whether it counts; each start counts a whole interval.
    Q_PROPERTY(bool running READ isRunning WRITE setRunning NOTIFY runningChanged)

public:
    explicit SteadyTimer(QObject *parent = nullptr);

    [[nodiscard]] int interval() const;
    void setInterval(int interval);
    [[nodiscard]] bool isRunning() const;
    void setRunning(bool running);
    // Counts a whole interval from now; a stopped timer starts.
    Q_INVOKABLE void restart();

Q_SIGNALS:
    void intervalChanged();
    void runningChanged();
    void triggered();

private:
    QTimer m_timer;
};
