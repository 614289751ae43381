/*
 * Puts one handler in front of Qt's message output, which stores the messages of a chosen category
 * and passes each message on to the handler that was there before. The constructor sets the
 * category and installs the handler, the accessors read the stored list, and the destructor puts
 * the earlier handler back. They share one process-wide state under a mutex, since a Qt message
 * handler is a plain function with no object to carry data.
 */
#include "LogCapture.h"

#include <QLoggingCategory>

#include <mutex>

namespace
{

struct Capture {
    std::mutex mutex;
    QByteArray category;
    QList<LogCapture::Message> messages;
    QtMessageHandler previous = nullptr;
};

Capture &capture()
{
    static Capture state;
    return state;
}

void record(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    Capture &state = capture();
    QtMessageHandler previous = nullptr;
    {
        std::lock_guard lock(state.mutex);
        if (context.category && state.category == context.category)
            state.messages.append({type, text});
        // Copied here and called after the lock is released, so slow output in one thread does not
        // hold up recording in another.
        previous = state.previous;
    }
    if (previous)
        previous(type, context, text);
}

} // namespace

LogCapture::LogCapture(const char *category)
{
    QLoggingCategory::setFilterRules(QString::fromLatin1(category) + QStringLiteral(".debug=true"));
    Capture &state = capture();
    std::lock_guard lock(state.mutex);
    Q_ASSERT(state.category.isEmpty());
    state.category = category;
    state.messages.clear();
    state.previous = qInstallMessageHandler(record);
}

LogCapture::~LogCapture()
{
    Capture &state = capture();
    {
        std::lock_guard lock(state.mutex);
        qInstallMessageHandler(state.previous);
        state.category.clear();
        state.messages.clear();
        state.previous = nullptr;
    }
    QLoggingCategory::setFilterRules(QString());
}

// Copies the list under the lock, so a caller can walk it while other threads keep logging.
QList<LogCapture::Message> LogCapture::messages() const
{
    Capture &state = capture();
    std::lock_guard lock(state.mutex);
    return state.messages;
}

QStringList LogCapture::warnings() const
{
    QStringList texts;
    for (const Message &message : messages()) {
        if (message.type == QtWarningMsg)
            texts.append(message.text);
    }
    return texts;
}

QStringList LogCapture::texts() const
{
    QStringList texts;
    for (const Message &message : messages())
        texts.append(message.text);
    return texts;
}
