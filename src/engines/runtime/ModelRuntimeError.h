#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// A failure of the model runtime (a model that does not load, a prompt that does not fit, a decode
// that fails). what() is the description in UTF-8, as the engines report it.
class ModelRuntimeError : public std::exception
{
public:
    explicit ModelRuntimeError(const QString &message);

    [[nodiscard]] QString message() const
    {
        return m_message;
    }
    [[nodiscard]] const char *what() const noexcept override
    {
        return m_what.constData();
    }

private:
    QString m_message;
    QByteArray m_what;
};
