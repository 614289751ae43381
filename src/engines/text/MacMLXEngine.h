#pragma once

#include "engines/common/ModelEngine.h"
#include "engines/interfaces/LoadableTextEngine.h"
#include "engines/runtime/GenerateParameters.h"

// The text engine: loads the Base model from its download manager's encrypted folder on demand
// and answers chat prompts with it. One shared instance, created on first use; main thread only.
// Its load fails with EngineError, FileSystemError, ModelDecryptorError or ModelRuntimeError.
class MacMLXEngine : public ModelEngine, public LoadableTextEngine
{
    Q_OBJECT

public:
    // Prefix of the staging folder's name in the temporary folder, followed by a new UUID.
    static const QString stagingPrefix;
    // The marker with which the model ends its reasoning channel; the answer follows it.
    static const QString channelCloseMarker;
    // Memory allowed to the runtime while this engine's model loads and runs.
    static constexpr qint64 memoryLimitBytes = 2'000'000'000;

    [[nodiscard]] static MacMLXEngine &shared();

    [[nodiscard]] bool isModelLoaded() const override
    {
        return modelContainer() != nullptr;
    }

    QCoro::Task<ChatAnswer> chat(QString system, QString user, QList<HistoryTurn> history) override;

    [[nodiscard]] static QString buildTurnPrompt(const QString &system, const QList<HistoryTurn> &history, const QString &user);
    [[nodiscard]] static ChatAnswer splitReasoning(const QString &raw);
    // The fixed sampling and generation settings of every chat.
    [[nodiscard]] static GenerateParameters textGenerateParameters();

protected:
    // The application uses shared(); tests make fresh engines through a subclass.
    MacMLXEngine();
};
