#pragma once

#include <QEasingCurve>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQmlProperty>
#include <QQmlPropertyValueSource>
#include <QtQml/qqmlregistration.h>

class QQuickItem;
class WindowPace;
class WindowSight;

// A number animation for the slow, decorative movements, whose value follows the wall clock (an
// 8 s turn takes 8 s however often it moves). Where its window is drawn by a GPU and is the active
// window, it moves with every frame the window draws. Otherwise it moves at a frame rate of its
// own: a software renderer pays a whole frame of the window for each move, and these movements
// read well enough at a few steps a second; every paced animation of the program then steps on the
// same beat, so several of them cost one frame, not one each. It holds still while its window is
// hidden, minimised or covered, and goes on in step when the window shows again.
//
// Used as a value source (`PacedAnimation on rotation { ... }`) or with `target` and `property`.
class PacedAnimation : public QObject, public QQmlPropertyValueSource, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlPropertyValueSource QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QObject *target READ target WRITE setTarget NOTIFY targetChanged)
    Q_PROPERTY(QString property READ propertyName WRITE setPropertyName NOTIFY targetChanged)
    /// Unset: where the property stands at the start.
    Q_PROPERTY(qreal from READ from WRITE setFrom NOTIFY fromChanged)
    Q_PROPERTY(qreal to MEMBER m_to NOTIFY toChanged)
    /// Milliseconds from `from` to `to`.
    Q_PROPERTY(int duration MEMBER m_duration NOTIFY timingChanged)
    /// After each run from `from` to `to`, the way back over another `duration` (a breath).
    Q_PROPERTY(bool alternates MEMBER m_alternates NOTIFY timingChanged)
    /// Milliseconds after the start before the first run, the value resting at `from`.
    Q_PROPERTY(int delay MEMBER m_delay NOTIFY timingChanged)
    Q_PROPERTY(QEasingCurve easing MEMBER m_easing NOTIFY timingChanged)
    /// Runs (or breaths, with `alternates`) before it stops at its end; 0 or less: it never stops.
    Q_PROPERTY(int loops MEMBER m_loops NOTIFY timingChanged)
    /// How often the value moves a second while it steps. Rates that divide each other (3, 6) share
    /// their frames.
    Q_PROPERTY(int framesPerSecond READ framesPerSecond WRITE setFramesPerSecond NOTIFY framesPerSecondChanged)
    /// Each start begins again at `from`.
    Q_PROPERTY(bool running READ isRunning WRITE setRunning NOTIFY runningChanged)

public:
    explicit PacedAnimation(QObject *parent = nullptr);
    ~PacedAnimation() override;

    [[nodiscard]] QObject *target() const;
    void setTarget(QObject *target);
    [[nodiscard]] QString propertyName() const;
    void setPropertyName(const QString &name);
    [[nodiscard]] qreal from() const;
    void setFrom(qreal from);
    [[nodiscard]] int framesPerSecond() const;
    void setFramesPerSecond(int rate);
    [[nodiscard]] bool isRunning() const;
    void setRunning(bool running);

    // The value `elapsed` milliseconds after the start, and whether the last loop has ended by then.
    [[nodiscard]] qreal valueAt(double elapsed) const;
    [[nodiscard]] bool endsBy(double elapsed) const;

    // Milliseconds on the clock that every paced animation follows.
    [[nodiscard]] static double now();

    void setTarget(const QQmlProperty &property) override;
    void classBegin() override;
    void componentComplete() override;

    // Moves the value to where the clock stands, if a step of this animation has passed. The
    // program's shared beat calls it.
    void step(qint64 now);
    [[nodiscard]] qint64 nextStepAfter(qint64 now) const;
    // Moves the value to where the clock stands. The window calls it for each frame while the
    // animation moves smoothly.
    void follow(double now);

Q_SIGNALS:
    void targetChanged();
    void fromChanged();
    void toChanged();
    void timingChanged();
    void framesPerSecondChanged();
    void runningChanged();

private:
    void bindProperty();
    void followWindow();
    void update();
    void setDriven(bool driven);
    [[nodiscard]] bool windowShows() const;

    QPointer<QObject> m_targetObject;
    QString m_propertyName;
    QQmlProperty m_property;
    QPointer<QQuickItem> m_item;
    QPointer<WindowSight> m_sight;
    QPointer<WindowPace> m_pace;
    qreal m_from = 0;
    bool m_fromSet = false;
    qreal m_to = 1;
    int m_duration = 1000;
    int m_delay = 0;
    bool m_alternates = false;
    int m_loops = 0;
    QEasingCurve m_easing;
    int m_framesPerSecond = 6;
    bool m_running = false;
    bool m_complete = true;
    bool m_active = false;
    // Moved by its window's frames, not by the beat.
    bool m_smooth = false;
    double m_startedAt = 0;
    qint64 m_lastStep = -1;
};
