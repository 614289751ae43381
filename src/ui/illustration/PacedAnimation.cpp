#include "ui/illustration/PacedAnimation.h"

#include "ui/illustration/WindowPace.h"
#include "ui/window/WindowSight.h"

#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{

const QElapsedTimer &sharedClock()
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock;
}

// The program's one beat: a timer that wakes at the next step any active animation has to make,
// on a clock shared by all, so that animations at the same rate (or at rates dividing each other)
// move in the same event and the window draws one frame for them together.
class Beat
{
public:
    static Beat &instance()
    {
        static Beat beat;
        return beat;
    }

    [[nodiscard]] static qint64 now()
    {
        return sharedClock().elapsed();
    }

    void setActive(PacedAnimation *animation, bool active)
    {
        m_animations.removeAll(animation);
        if (active)
            m_animations.append(animation);
        schedule();
    }

private:
    Beat()
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 time = now();
            // A step may end another animation, or destroy it (a value hides what holds it): walk
            // a copy, and step only those still there.
            const QList<PacedAnimation *> animations = m_animations;
            for (PacedAnimation *animation : animations) {
                if (m_animations.contains(animation))
                    animation->step(time);
            }
            schedule();
        });
    }

    void schedule()
    {
        if (m_animations.isEmpty()) {
            m_timer.stop();
            return;
        }
        const qint64 time = now();
        qint64 next = std::numeric_limits<qint64>::max();
        for (const PacedAnimation *animation : std::as_const(m_animations))
            next = std::min(next, animation->nextStepAfter(time));
        m_timer.start(int(std::max<qint64>(0, next - time)));
    }

    QTimer m_timer;
    QList<PacedAnimation *> m_animations;
};

} // namespace

PacedAnimation::PacedAnimation(QObject *parent)
    : QObject(parent)
{
}

PacedAnimation::~PacedAnimation()
{
    setDriven(false);
}

double PacedAnimation::now()
{
    return double(sharedClock().nsecsElapsed()) / 1e6;
}

QObject *PacedAnimation::target() const
{
    return m_targetObject;
}

void PacedAnimation::setTarget(QObject *target)
{
    if (m_targetObject == target)
        return;
    m_targetObject = target;
    bindProperty();
    Q_EMIT targetChanged();
}

QString PacedAnimation::propertyName() const
{
    return m_propertyName;
}

void PacedAnimation::setPropertyName(const QString &name)
{
    if (m_propertyName == name)
        return;
    m_propertyName = name;
    bindProperty();
    Q_EMIT targetChanged();
}

qreal PacedAnimation::from() const
{
    return m_from;
}

void PacedAnimation::setFrom(qreal from)
{
    m_fromSet = true;
    if (m_from == from)
        return;
    m_from = from;
    Q_EMIT fromChanged();
}

int PacedAnimation::framesPerSecond() const
{
    return m_framesPerSecond;
}

void PacedAnimation::setFramesPerSecond(int rate)
{
    rate = std::clamp(rate, 1, 60);
    if (m_framesPerSecond == rate)
        return;
    m_framesPerSecond = rate;
    Q_EMIT framesPerSecondChanged();
}

bool PacedAnimation::isRunning() const
{
    return m_running;
}

void PacedAnimation::setRunning(bool running)
{
    if (m_running == running)
        return;
    m_running = running;
    m_startedAt = now();
    if (m_running && !m_fromSet && m_property.isValid())
        m_from = m_property.read().toReal();
    m_lastStep = -1;
    update();
    Q_EMIT runningChanged();
}

qreal PacedAnimation::valueAt(double elapsed) const
{
    const double time = elapsed - m_delay;
    if (time <= 0 || m_duration <= 0)
        return m_from;
    const double cycle = m_alternates ? 2.0 * m_duration : m_duration;
    if (endsBy(elapsed))
        return m_alternates ? m_from : m_to;
    const double within = std::fmod(time, cycle);
    if (within < m_duration)
        return m_from + (m_to - m_from) * m_easing.valueForProgress(within / m_duration);
    // The way back, eased as a run from `to` to `from`.
    return m_to + (m_from - m_to) * m_easing.valueForProgress((within - m_duration) / m_duration);
}

bool PacedAnimation::endsBy(double elapsed) const
{
    const double cycle = m_alternates ? 2.0 * m_duration : m_duration;
    return m_loops > 0 && elapsed - m_delay >= m_loops * cycle;
}

void PacedAnimation::setTarget(const QQmlProperty &property)
{
    m_property = property;
    m_targetObject = property.object();
    m_propertyName = property.name();
    followWindow();
}

void PacedAnimation::classBegin()
{
    m_complete = false;
}

void PacedAnimation::componentComplete()
{
    m_complete = true;
    update();
}

void PacedAnimation::bindProperty()
{
    m_property = m_targetObject && !m_propertyName.isEmpty() ? QQmlProperty(m_targetObject, m_propertyName) : QQmlProperty();
    followWindow();
}

// The window the animated item is in: while it does not show, nothing moves; while it is drawn
// smoothly, its frames move the value.
void PacedAnimation::followWindow()
{
    auto *item = qobject_cast<QQuickItem *>(m_targetObject.data());
    if (item != m_item) {
        if (m_item)
            disconnect(m_item, &QQuickItem::windowChanged, this, nullptr);
        m_item = item;
        if (m_item)
            connect(m_item, &QQuickItem::windowChanged, this, &PacedAnimation::followWindow);
    }
    QQuickWindow *window = m_item ? m_item->window() : nullptr;
    WindowSight *sight = window ? WindowSight::of(window) : nullptr;
    if (sight != m_sight) {
        if (m_sight)
            disconnect(m_sight, nullptr, this, nullptr);
        m_sight = sight;
        if (m_sight)
            connect(m_sight, &WindowSight::seenChanged, this, &PacedAnimation::update);
    }
    WindowPace *pace = window ? WindowPace::of(window) : nullptr;
    if (pace != m_pace) {
        // Still moved by the old window's frames: no longer.
        setDriven(false);
        if (m_pace)
            disconnect(m_pace, nullptr, this, nullptr);
        m_pace = pace;
        m_active = false;
        if (m_pace)
            connect(m_pace, &WindowPace::smoothChanged, this, &PacedAnimation::update);
    }
    update();
}

bool PacedAnimation::windowShows() const
{
    // Not in a window (a test drives the value by hand): nothing to wait for.
    if (!m_item)
        return true;
    return m_sight && m_sight->isSeen();
}

void PacedAnimation::update()
{
    const bool active = m_complete && m_running && m_property.isValid() && windowShows();
    const bool smooth = active && m_pace && m_pace->isSmooth();
    if (active == m_active && smooth == m_smooth)
        return;
    const bool starts = active && !m_active;
    setDriven(false);
    m_active = active;
    m_smooth = smooth;
    // From the smooth frames to the beat, the value waits for the next step rather than going back
    // to the last one.
    if (starts) {
        // May end the animation, and so come back here.
        if (m_smooth)
            follow(now());
        else
            step(Beat::now());
    }
    setDriven(m_active);
}

// Hands the animation to what moves it now: its window's frames or the beat.
void PacedAnimation::setDriven(bool driven)
{
    if (m_pace)
        m_pace->setMoving(this, driven && m_smooth);
    Beat::instance().setActive(this, driven && !m_smooth);
}

qint64 PacedAnimation::nextStepAfter(qint64 now) const
{
    const double interval = 1000.0 / m_framesPerSecond;
    return qint64(std::ceil((std::floor(double(now) / interval) + 1) * interval));
}

void PacedAnimation::step(qint64 now)
{
    // The value at the last step on the beat, so that animations at one rate move together.
    const double interval = 1000.0 / m_framesPerSecond;
    const auto stepAt = qint64(std::floor(double(now) / interval) * interval);
    if (stepAt == m_lastStep)
        return;
    m_lastStep = stepAt;
    const double elapsed = std::max(0.0, double(stepAt) - m_startedAt);
    m_property.write(valueAt(elapsed));
    if (endsBy(elapsed))
        setRunning(false);
}

void PacedAnimation::follow(double now)
{
    const double elapsed = std::max(0.0, now - m_startedAt);
    m_property.write(valueAt(elapsed));
    if (endsBy(elapsed))
        setRunning(false);
}
