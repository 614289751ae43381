/*
 * Polls tick counters and GPU memory figures on a timer and publishes them as two properties.
 * Processor load is the difference between two readings, so the first reading only sets a
 * baseline; GPU pressure needs a single reading.
 */
#include "metrics/SystemMetrics.h"

SystemMetrics::SystemMetrics(std::optional<GpuDevice> device, QObject *parent)
    : SystemMetrics(&CpuTicks::readSystem, std::move(device), samplingIntervalMs, parent)
{
}

SystemMetrics::SystemMetrics(TickSource ticks, std::optional<GpuDevice> device, int intervalMs, QObject *parent)
    : QObject(parent)
    , m_ticks(std::move(ticks))
    , m_device(std::move(device))
    , m_intervalMs(intervalMs)
{
    m_timer.setInterval(m_intervalMs);
    connect(&m_timer, &QTimer::timeout, this, &SystemMetrics::sample);
}

void SystemMetrics::startSampling()
{
    m_timer.stop();
    sample();
    m_timer.start();
}

void SystemMetrics::sample()
{
    // Without a usable difference the last published load stays, and no signal is sent.
    if (const auto usage = sampleCPUUsage()) {
        m_cpuUsage = *usage;
        Q_EMIT cpuUsageChanged();
    }
    if (!m_device)
        return;
    const quint64 maximum = m_device->recommendedMaxWorkingSetSize();
    if (maximum == 0) {
        m_gpuMemoryPressure = 0;
    } else {
        const double pressure = double(m_device->currentAllocatedSize()) / double(maximum);
        m_gpuMemoryPressure = pressure > 1.0 ? 1.0 : pressure;
    }
    Q_EMIT gpuMemoryPressureChanged();
}

std::optional<double> SystemMetrics::sampleCPUUsage()
{
    const std::optional<CpuTicks> ticks = m_ticks();
    if (!ticks)
        return std::nullopt;
    // The baseline moves on even when the checks below give no value; a failed read returned
    // earlier and left it alone.
    const std::optional<CpuTicks> previous = std::exchange(m_previousCPUTicks, ticks);
    if (!previous)
        return std::nullopt;
    const quint64 usedDelta = ticks->used >= previous->used ? ticks->used - previous->used : 0;
    if (ticks->total <= previous->total)
        return std::nullopt;
    // From 100 of 1000 ticks to 150 of 1200, the load is 50 / 200 = 0.25. The check above keeps
    // the divisor above zero.
    return double(usedDelta) / double(ticks->total - previous->total);
}
