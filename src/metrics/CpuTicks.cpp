/*
 * Turns the text of /proc/stat into one pair of tick sums, counted since boot, so a load figure
 * needs the difference of two readings.
 */
#include "metrics/CpuTicks.h"

#include <QFile>

std::optional<CpuTicks> CpuTicks::fromProcStat(const QByteArray &procStat)
{
    CpuTicks sums;
    bool any = false;
    for (const QByteArray &line : procStat.split('\n')) {
        // The size check guards at(3), where a digit tells "cpu0" from the aggregate "cpu ".
        if (!line.startsWith("cpu") || line.size() < 4 || line.at(3) < '0' || line.at(3) > '9')
            continue;
        const QList<QByteArray> fields = line.simplified().split(' ');
        // One malformed processor line voids the whole reading, as partial sums would not compare
        // with other readings.
        if (fields.size() < 5)
            return std::nullopt;
        // Order in the file: user, nice, system, idle.
        quint64 counters[4];
        for (int i = 0; i < 4; ++i) {
            bool ok = false;
            counters[i] = fields.at(i + 1).toULongLong(&ok);
            if (!ok)
                return std::nullopt;
        }
        // Fields after idle count in neither sum: "cpu0 10 0 5 85 7" gives used 15 and total 100.
        const quint64 used = counters[0] + counters[1] + counters[2];
        sums.used += used;
        sums.total += used + counters[3];
        any = true;
    }
    if (!any)
        return std::nullopt;
    return sums;
}

std::optional<CpuTicks> CpuTicks::readSystem()
{
    QFile file(QStringLiteral("/proc/stat"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return fromProcStat(file.readAll());
}
