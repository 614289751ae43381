#pragma once

#include "engines/interfaces/InferenceEngine.h"
#include "engines/interfaces/OCREngine.h"

#include <QCoroTimer>
#include <QTimer>

#include <stdexcept>

// Scripted engines for the relay's query logic: they record what they were asked and answer or
// fail as told, after an optional delay.
class ScriptedChatEngine final : public InferenceEngine
{
public:
    struct Call {
        QString system;
        QString user;
        QList<HistoryTurn> history;
    };

    QList<Call> calls;
    ChatAnswer answer{QStringLiteral("forty-two"), std::nullopt};
    QString failure; // non-empty: chat throws with this text
    int delayMs = 0;

    [[nodiscard]] bool isModelLoaded() const override
    {
        return true;
    }
    QCoro::Task<ChatAnswer> chat(QString system, QString user, QList<HistoryTurn> history) override
    {
        calls.append({system, user, history});
        if (delayMs > 0) {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(delayMs);
            co_await timer;
        }
        if (!failure.isEmpty())
            throw std::runtime_error(failure.toStdString());
        // A copy: QCoro moves the returned value out, and the next call answers the same.
        co_return ChatAnswer(answer);
    }
};

class ScriptedOCREngine final : public OCREngine
{
public:
    struct Call {
        QByteArray image;
        QString instruction;
        qint64 maxTokens;
        qint64 maxPixels;
    };

    QList<Call> calls;
    QString text = QStringLiteral("INVOICE 42");
    QString failure;

    QCoro::Task<QString> ocr(QByteArray imageData, QString instruction, qint64 maxTokens, qint64 maxPixels) override
    {
        calls.append({imageData, instruction, maxTokens, maxPixels});
        if (!failure.isEmpty())
            throw std::runtime_error(failure.toStdString());
        co_return QString(text);
    }
};
