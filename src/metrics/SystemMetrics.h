#pragma once

#include "metrics/CpuTicks.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>

// Samples the processor load and the GPU memory fill every two seconds for the dashboard gauges.
class SystemMetrics : public QObject
{
    Q_OBJECT
    /// Busy share of processor ticks between the two latest usable samples (not clamped).
    Q_PROPERTY(double cpuUsage READ cpuUsage NOTIFY cpuUsageChanged)
    /// GPU allocated size over its recommended working set, capped at 1; 0 without a GPU.
    Q_PROPERTY(double gpuMemoryPressure READ gpuMemoryPressure NOTIFY gpuMemoryPressureChanged)

public:
    // The memory figures of the GPU that the models run on; none when they run on the CPU.
    struct GpuDevice {
        std::function<qint64()> currentAllocatedSize;
        std::function<quint64()> recommendedMaxWorkingSetSize;
    };
    using TickSource = std::function<std::optional<CpuTicks>()>;

    static constexpr int samplingIntervalMs = 2000;

    // Samples the system's processor ticks; `device` is taken once, here.
    explicit SystemMetrics(std::optional<GpuDevice> device, QObject *parent = nullptr);
    SystemMetrics(TickSource ticks, std::optional<GpuDevice> device, int intervalMs, QObject *parent = nullptr);

    [[nodiscard]] double cpuUsage() const
    {
        return m_cpuUsage;
    }
    [[nodiscard]] double gpuMemoryPressure() const
    {
        return m_gpuMemoryPressure;
    }
    [[nodiscard]] std::optional<CpuTicks> previousCPUTicks() const
    {
        return m_previousCPUTicks;
    }

    // Takes a baseline sample now and then one every interval; calling again restarts the timer.
    void startSampling();
    void sample();
    [[nodiscard]] std::optional<double> sampleCPUUsage();

Q_SIGNALS:
    void cpuUsageChanged();
    void gpuMemoryPressureChanged();

private:
    TickSource m_ticks;
    std::optional<GpuDevice> m_device;
    int m_intervalMs;
    double m_cpuUsage = 0;
    double m_gpuMemoryPressure = 0;
    std::optional<CpuTicks> m_previousCPUTicks;
    QTimer m_timer;
};
