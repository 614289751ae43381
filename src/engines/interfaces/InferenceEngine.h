#pragma once

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

// One earlier turn of a conversation: the entries "role" and "content".
using HistoryTurn = QMap<QString, QString>;

struct ChatAnswer {
    QString answer;
    std::optional<QString> reasoning;
};

// A text engine as the relay sees it. chat() fails by throwing an exception whose what() is the
// user-facing description (UTF-8).
class InferenceEngine
{
public:
    virtual ~InferenceEngine() = default;

    [[nodiscard]] virtual bool isModelLoaded() const = 0;
    virtual QCoro::Task<ChatAnswer> chat(QString system, QString user, QList<HistoryTurn> history) = 0;
};
