/*
 * Wraps a precise QTimer and passes its timeouts on as triggered(). The interval and running state
 * are read from m_timer itself, so there is no second copy to keep in step, and the setters signal
 * only when the value differs.
 */
#include "ui/illustration/SteadyTimer.h"

SteadyTimer::SteadyTimer(QObject *parent)
    : QObject(parent)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &SteadyTimer::triggered);
}

int SteadyTimer::interval() const
{
    return m_timer.interval();
}

void SteadyTimer::setInterval(int interval)
{
    if (interval == m_timer.interval())
        return;
    // A running timer starts its count again with the new interval, as QML's Timer does.
    m_timer.setInterval(interval);
    Q_EMIT intervalChanged();
}

bool SteadyTimer::isRunning() const
{
    return m_timer.isActive();
}

void SteadyTimer::setRunning(bool running)
{
    if (running == m_timer.isActive())
        return;
    if (running)
        m_timer.start();
    else
        m_timer.stop();
    Q_EMIT runningChanged();
}

void SteadyTimer::restart()
{
    // Read before start(), which leaves the timer active in both cases; afterwards a stopped timer
    // could not be told from a running one.
    const bool wasRunning = m_timer.isActive();
    m_timer.start();
    if (!wasRunning)
        Q_EMIT runningChanged();
}
