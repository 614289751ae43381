#pragma once

#include <QByteArray>

#include <optional>

// Processor tick sums over every processor: busy (user + system + nice) and all (busy + idle).
struct CpuTicks {
    quint64 used = 0;
    quint64 total = 0;

    bool operator==(const CpuTicks &) const = default;

    // Sums the per-processor "cpuN" lines of /proc/stat (the aggregate "cpu" line is skipped);
    // nullopt when no such line can be read.
    [[nodiscard]] static std::optional<CpuTicks> fromProcStat(const QByteArray &procStat);
    [[nodiscard]] static std::optional<CpuTicks> readSystem();
};
