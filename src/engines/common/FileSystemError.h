#pragma once

#include "errors/QuorvinexError.h"

// A file or folder operation of a model load that failed (create, list, read, write). what() is the
// description in UTF-8, as the engines report it.
class FileSystemError : public QuorvinexError
{
public:
    enum class Operation { createFolder, listFolder, readFile, writeFile };

    // `reason` is the system's text for the failure (for example "No such file or directory").
    FileSystemError(Operation operation, const QString &path, const QString &reason);

    [[nodiscard]] Operation operation() const
    {
        return m_operation;
    }
    [[nodiscard]] QString path() const
    {
        return m_path;
    }

private:
    Operation m_operation;
    QString m_path;
};
