#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Records what one logging category ("quorvinex.relay") says while this object lives, from any
// thread, with its debug lines switched on; every message still reaches the test's own output.
// One at a time.
class LogCapture
{
public:
    struct Message {
        QtMsgType type;
        QString text;
    };

    explicit LogCapture(const char *category);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    [[nodiscard]] QList<Message> messages() const;
    // The texts of the warnings alone.
    [[nodiscard]] QStringList warnings() const;
    // The texts of every message, all levels.
    [[nodiscard]] QStringList texts() const;
};
