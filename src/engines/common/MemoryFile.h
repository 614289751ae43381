#pragma once

#include <QString>

// Anonymous in-memory files (memfd) of this process, into which a staging decrypts a model.
namespace MemoryFile
{

// A new file named `name` (a name for /proc only, never on a disk), not executable and sealable;
// -1 with errno set where the system has none.
[[nodiscard]] int create(const QString &name);

// Forbids every further change of the file's size and bytes, and any other seal. False with
// errno set when the file takes no seals.
[[nodiscard]] bool seal(int file);

} // namespace MemoryFile
