#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// A file or folder operation of a model load that failed (create, list, read, write). what() is the
// description in UTF-8, as the engines report it.
class FileSystemError : public std::exception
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
    [[nodiscard]] QString message() const
    {
        return m_message;
    }
    [[nodiscard]] const char *what() const noexcept override
    {
        return m_what.constData();
    }

private:
    Operation m_operation;
    QString m_path;
    QString m_message;
    QByteArray m_what;
};
