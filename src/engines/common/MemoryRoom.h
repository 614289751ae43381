#pragma once

#include <QString>

// How much more memory this process may take before the kernel stops it: the system's available
// memory (MemAvailable), and under it the tightest memory limit of the control groups the process
// is in, each less what its group already holds (cgroup v2 memory.max and memory.current, v1
// memory.limit_in_bytes and memory.usage_in_bytes, both less the group's file cache), from its own
// group up to the root.
struct MemoryRoom {
    // Bytes that may still be taken; negative when nothing could be read.
    qint64 bytes = -1;
    // Whether a control group's limit, not the system, sets `bytes`.
    bool limitedByGroup = false;
    // Address space the process may still map under its own limit (RLIMIT_AS, as `prlimit --as`
    // sets it: "Max address space" of /proc/self/limits less VmSize of /proc/self/status);
    // negative without a limit.
    qint64 addressSpaceBytes = -1;

    // Read from the given folders (the defaults are the system's; tests pass trees of their own).
    [[nodiscard]] static MemoryRoom read(const QString &procFolder = QStringLiteral("/proc"),
                                         const QString &cgroupFolder = QStringLiteral("/sys/fs/cgroup"));
};
