#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class QFile;

namespace DiskWrite
{

// Writes all of `data` to the open file at its current end, or says why the disk refused it in
// words a user can act on (a phrase without a final period, like the system's own texts).
// QFile cannot be asked instead: after a partial write (the disk filled up during a chunk) it
// reports success for the part and has no error to tell.
[[nodiscard]] std::optional<QString> writeAll(QFile &file, const QByteArray &data);

// The words for a write that failed with the system error `error`, as writeAll() gives them.
[[nodiscard]] QString reason(int error);

} // namespace DiskWrite
