/*
 * Writes a buffer through the file's descriptor, bypassing QFile's own buffer so that errno is
 * still at hand when a write fails, and words that error for the user.
 */
#include "models/DiskWrite.h"

#include <QFile>

#include <cerrno>

#include <unistd.h>

namespace DiskWrite
{

QString reason(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("There is not enough free disk space");
    case EFBIG:
        return QStringLiteral("The file is too large to be saved on this disk");
    case EROFS:
        return QStringLiteral("The disk is read-only");
    default:
        return qt_error_string(error);
    }
}

std::optional<QString> writeAll(QFile &file, const QByteArray &data)
{
    // Bytes QFile may still hold go first, so the file stays in order.
    if (!file.flush())
        return file.errorString();
    qint64 written = 0;
    // A short write is no error: if 4 of 10 bytes go out, the next call starts at byte 4, and a
    // full disk then shows up as its failure.
    while (written < data.size()) {
        const ssize_t count = ::write(file.handle(), data.constData() + written, size_t(data.size() - written));
        if (count < 0) {
            // A signal interrupted the call before it wrote anything, so the same range is tried
            // again.
            if (errno == EINTR)
                continue;
            return reason(errno);
        }
        written += count;
    }
    return std::nullopt;
}

} // namespace DiskWrite
