/*
 * Creates in-memory files that accept seals, and freezes their size and bytes on request.
 */
#include "engines/common/MemoryFile.h"

#include <QFile>

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>

int MemoryFile::create(const QString &name)
{
    const QByteArray encoded = QFile::encodeName(name);
#ifdef MFD_NOEXEC_SEAL
    int fd = ::memfd_create(encoded.constData(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_NOEXEC_SEAL);
    // EINVAL can mean an unknown flag; any other error goes straight to the caller.
    if (fd >= 0 || errno != EINVAL)
        return fd;
#endif
    // Kernels before 6.3 know no exec flags.
    return ::memfd_create(encoded.constData(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

bool MemoryFile::seal(int file)
{
    // Fails with EBUSY while a writable shared mapping of the file remains.
    return ::fcntl(file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
}
