#pragma once

#include "engines/interfaces/InferenceEngine.h"

// Answers every chat after 0.4 s with a fixed text, so the relay's round trip runs without a model.
class StubInferenceEngine final : public InferenceEngine
{
public:
    static const QString placeholderAnswer;

    explicit StubInferenceEngine(int delayMs = 400)
        : m_delayMs(delayMs)
    {
    }

    [[nodiscard]] bool isModelLoaded() const override
    {
        return m_isModelLoaded;
    }
    QCoro::Task<ChatAnswer> chat(QString system, QString user, QList<HistoryTurn> history) override;

private:
    bool m_isModelLoaded = false;
    int m_delayMs;
};
