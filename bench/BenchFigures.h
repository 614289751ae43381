#pragma once

// What the benchmarks share: their settings from the environment, the median of their runs and
// the processor time they use.

#include <QFileInfo>
#include <QString>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

// A whole number of at least `minimum` from the environment, else `fallback`.
inline int environmentNumber(const char *name, int fallback, int minimum = 1)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value >= minimum ? value : fallback;
}

// One of llama.cpp's own programs the benchmarks compare with. The tests do not need them, so the
// llama.cpp build makes them only when asked; without them there is nothing to compare.
inline QString llamaTool(const char *path)
{
    const QString program = QString::fromUtf8(path);
    if (!QFileInfo(program).isExecutable()) {
        std::fprintf(stderr, "%s is not built yet: run scripts/build-llama --tools\n", path);
        std::exit(2);
    }
    return program;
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
