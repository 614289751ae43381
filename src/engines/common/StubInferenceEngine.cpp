/*
 * Suspends the coroutine rather than the thread for the configured delay, then answers with the
 * placeholder whatever the prompt or history was, leaving the reasoning unset.
 */
#include "engines/common/StubInferenceEngine.h"

#include <QCoroTimer>
#include <QTimer>

const QString StubInferenceEngine::placeholderAnswer = QStringLiteral(
    "This is a placeholder response from your desktop's relay pipeline — no real language model is wired in yet. "
    "The request reached this Mac, was received over the paired connection, and this reply confirms the full round "
    "trip works.");

QCoro::Task<ChatAnswer> StubInferenceEngine::chat(QString, QString, QList<HistoryTurn>)
{
    // A delay of zero or less skips the timer, so the answer is ready without suspending.
    if (m_delayMs > 0) {
        QTimer timer;
        timer.setSingleShot(true);
        // A coarse timer may fire up to 5% early.
        timer.setTimerType(Qt::PreciseTimer);
        timer.start(m_delayMs);
        co_await timer;
    }
    ChatAnswer result{placeholderAnswer, std::nullopt};
    co_return result;
}
