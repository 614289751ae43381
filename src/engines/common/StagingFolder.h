#pragma once

#include <QString>

// The folders from which the runtime reads a decrypted model. Every function is synchronous and
// may run on any thread.
//
// A staging folder (mode 0700, in the temporary folder) holds, for each model file, a link named
// like the file to "/proc/self/fd/N": an in-memory file (MemoryFile) that this process keeps open
// until the folder is removed. A crash leaves at most a folder of dangling links, which the next
// load removes. Only where the system has no anonymous files is the decrypted file written into
// the folder itself.
//
// While a load runs, its process holds an exclusive lock (flock) on the folder; a folder that
// nobody holds is a leftover of a process that ended during a load.
namespace StagingFolder
{

// Makes "<temporary folder>/<prefix><UUID>" (upper-case UUID), mode 0700, locked by this process
// until remove(), and returns its path. Throws FileSystemError (nothing is left behind).
[[nodiscard]] QString create(const QString &prefix);

// Removes the folder with everything in it and releases its in-memory files (a mapping the
// runtime made of them stays valid); any failure is ignored.
void remove(const QString &path);

// Removes the staging folders in the temporary folder that belong to this user and that no live
// process holds: those of loads that a crash or a kill ended. Others are left alone.
void removeLeftovers();

// Keeps the descriptor `file` open until the folder at `path` is removed.
void holdFile(const QString &path, int file);

// Counts `bytes` more of decrypted model as staged in the folder at `path`, until it is removed.
void addStagedBytes(const QString &path, qint64 bytes);

// Bytes of decrypted model staged right now in all staging folders of this process, and the most
// there were since the last reset (for the benchmark).
[[nodiscard]] qint64 stagedBytes();
[[nodiscard]] qint64 peakStagedBytes();
void resetPeakStagedBytes();

} // namespace StagingFolder
