/*
 * Builds the message of a failed file operation from a sentence chosen by the operation and the
 * system's reason, and keeps the operation and full path for callers.
 */
#include "engines/common/FileSystemError.h"

#include <QFileInfo>

namespace
{

QString describe(FileSystemError::Operation operation, const QString &path, const QString &reason)
{
    // Only the last path component is shown; a path ending in a slash would give an empty name.
    const QString name = QFileInfo(path).fileName();
    QString text;
    switch (operation) {
    case FileSystemError::Operation::createFolder:
        text = QStringLiteral("The folder “%1” couldn’t be created.").arg(name);
        break;
    case FileSystemError::Operation::listFolder:
        text = QStringLiteral("The folder “%1” couldn’t be read.").arg(name);
        break;
    case FileSystemError::Operation::readFile:
        text = QStringLiteral("The file “%1” couldn’t be opened.").arg(name);
        break;
    case FileSystemError::Operation::writeFile:
        text = QStringLiteral("The file “%1” couldn’t be saved.").arg(name);
        break;
    }
    // The full stop is added here, so "Permission denied" becomes " Permission denied." after the
    // sentence.
    return reason.isEmpty() ? text : text + QLatin1Char(' ') + reason + QLatin1Char('.');
}

} // namespace

FileSystemError::FileSystemError(Operation operation, const QString &path, const QString &reason)
    : QuorvinexError(describe(operation, path, reason))
    , m_operation(operation)
    , m_path(path)
{
}
