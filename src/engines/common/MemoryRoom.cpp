#include "engines/common/MemoryRoom.h"

#include <QFile>
#include <QStringList>

#include <algorithm>
#include <optional>

namespace
{

std::optional<QByteArray> readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// A number from a control group's file; none for "max" (no limit) or what is not a number.
std::optional<qint64> number(const QString &path)
{
    const std::optional<QByteArray> text = readAll(path);
    if (!text)
        return std::nullopt;
    bool ok = false;
    const qint64 value = text->trimmed().toLongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

// MemAvailable of /proc/meminfo, in bytes.
std::optional<qint64> available(const QString &procFolder)
{
    const std::optional<QByteArray> meminfo = readAll(procFolder + QStringLiteral("/meminfo"));
    if (!meminfo)
        return std::nullopt;
    for (const QByteArray &line : meminfo->split('\n')) {
        if (!line.startsWith("MemAvailable:"))
            continue;
        bool ok = false;
        const qint64 kilobytes = line.mid(13).trimmed().split(' ').value(0).toLongLong(&ok);
        if (ok)
            return kilobytes * 1024;
    }
    return std::nullopt;
}

// The address space left under the process's soft limit; none without a limit.
std::optional<qint64> addressSpaceRoom(const QString &procFolder)
{
    const std::optional<QByteArray> limits = readAll(procFolder + QStringLiteral("/self/limits"));
    const std::optional<QByteArray> status = readAll(procFolder + QStringLiteral("/self/status"));
    if (!limits || !status)
        return std::nullopt;
    std::optional<qint64> limit;
    for (const QByteArray &line : limits->split('\n')) {
        // "Max address space  <soft>  <hard>  bytes", "unlimited" for none.
        if (!line.startsWith("Max address space"))
            continue;
        bool ok = false;
        const qint64 value = line.mid(17).simplified().split(' ').value(0).toLongLong(&ok);
        if (ok)
            limit = value;
    }
    if (!limit)
        return std::nullopt;
    for (const QByteArray &line : status->split('\n')) {
        if (!line.startsWith("VmSize:"))
            continue;
        bool ok = false;
        const qint64 kilobytes = line.mid(7).simplified().split(' ').value(0).toLongLong(&ok);
        if (ok)
            return std::max<qint64>(0, *limit - kilobytes * 1024);
    }
    return std::nullopt;
}

// File cache a group's use counts, which the kernel gives back before it stops anyone: the file
// pages of memory.stat (v1 names its whole-subtree figures "total_"). Shared memory, the staged
// models' pages among it, is not file cache there.
qint64 reclaimable(const QString &folder)
{
    const std::optional<QByteArray> stat = readAll(folder + QStringLiteral("/memory.stat"));
    if (!stat)
        return 0;
    qint64 local = 0;
    qint64 total = -1;
    for (const QByteArray &line : stat->split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 2)
            continue;
        const qint64 value = fields[1].toLongLong();
        if (fields[0] == "inactive_file" || fields[0] == "active_file")
            local += value;
        else if (fields[0] == "total_inactive_file" || fields[0] == "total_active_file")
            total = std::max<qint64>(total, 0) + value;
    }
    return total >= 0 ? total : local;
}

// The room left under the limits of `group` and every group above it, inside `hierarchy`; none
// without a limit. `limit` and `usage` name the files of the hierarchy's version.
std::optional<qint64> groupRoom(const QString &hierarchy, QString group, const QString &limit, const QString &usage)
{
    // A limit of 2^63 rounded down to a page means none (v1).
    constexpr qint64 unlimited = qint64(1) << 62;
    std::optional<qint64> room;
    for (;;) {
        const QString folder = hierarchy + group;
        const std::optional<qint64> max = number(folder + u'/' + limit);
        const std::optional<qint64> used = number(folder + u'/' + usage);
        if (max && *max < unlimited) {
            const qint64 held = std::max<qint64>(0, used.value_or(0) - reclaimable(folder));
            const qint64 left = std::max<qint64>(0, *max - held);
            room = room ? std::min(*room, left) : left;
        }
        if (group.isEmpty() || group == u"/")
            return room;
        group.truncate(std::max<qsizetype>(0, group.lastIndexOf(u'/')));
    }
}

} // namespace

MemoryRoom MemoryRoom::read(const QString &procFolder, const QString &cgroupFolder)
{
    MemoryRoom result;
    if (const std::optional<qint64> free = available(procFolder))
        result.bytes = *free;
    if (const std::optional<qint64> addressSpace = addressSpaceRoom(procFolder))
        result.addressSpaceBytes = *addressSpace;
    const std::optional<QByteArray> groups = readAll(procFolder + QStringLiteral("/self/cgroup"));
    if (!groups)
        return result;
    std::optional<qint64> limited;
    for (const QByteArray &line : groups->split('\n')) {
        // "hierarchy-ID:controllers:path"; v2's line is "0::path".
        const QList<QByteArray> fields = line.split(':');
        if (fields.size() < 3)
            continue;
        const QString path = QString::fromUtf8(line.mid(fields[0].size() + fields[1].size() + 2)).trimmed();
        std::optional<qint64> room;
        if (fields[0] == "0" && fields[1].isEmpty())
            room = groupRoom(cgroupFolder, path, QStringLiteral("memory.max"), QStringLiteral("memory.current"));
        else if (fields[1].split(',').contains("memory"))
            room = groupRoom(cgroupFolder + QStringLiteral("/memory"),
                             path,
                             QStringLiteral("memory.limit_in_bytes"),
                             QStringLiteral("memory.usage_in_bytes"));
        if (room)
            limited = limited ? std::min(*limited, *room) : *room;
    }
    if (limited && (result.bytes < 0 || *limited < result.bytes)) {
        result.bytes = *limited;
        result.limitedByGroup = true;
    }
    return result;
}
