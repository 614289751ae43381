#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// The base of the program's error types: the text a user reads, kept with its UTF-8 bytes so that
// what() answers the same text to whoever catches a std::exception (the relay, a model load).
// Each error type keeps its own cases and forms its text once, when it is made.
class QuorvinexError : public std::exception
{
public:
    [[nodiscard]] QString message() const
    {
        return m_message;
    }
    [[nodiscard]] const char *what() const noexcept override
    {
        return m_what.constData();
    }

protected:
    explicit QuorvinexError(const QString &message)
        : m_message(message)
        , m_what(message.toUtf8())
    {
    }

private:
    QString m_message;
    QByteArray m_what;
};
