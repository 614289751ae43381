#pragma once

// What the benchmarks share: their settings from the environment, the median of their runs and
// the processor time they use.

#include <QtGlobal>

#include <sys/resource.h>

#include <algorithm>
#include <vector>

// A whole number of at least `minimum` from the environment, else `fallback`.
inline int environmentNumber(const char *name, int fallback, int minimum = 1)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value >= minimum ? value : fallback;
}

// The processor time this process has used so far, in seconds.
inline double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}
