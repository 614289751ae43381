#pragma once

#include "errors/QuorvinexError.h"

// The load and request errors of both engines. The cases are the same; a few texts name the
// engine's model, so each error knows whose it is. what() is the user-facing description in UTF-8.
class EngineError : public QuorvinexError
{
public:
    enum class Engine { text, vision };
    // invalidImage is the vision engine's alone.
    enum class Kind { notConfigured, unsupportedProcessor, modelNotDownloaded, missingEncryptionKey, notLoaded, invalidImage };

    EngineError(Engine engine, Kind kind);

    [[nodiscard]] Engine engine() const
    {
        return m_engine;
    }
    [[nodiscard]] Kind kind() const
    {
        return m_kind;
    }

    [[nodiscard]] static QString description(Engine engine, Kind kind);

    friend bool operator==(const EngineError &a, const EngineError &b)
    {
        return a.m_engine == b.m_engine && a.m_kind == b.m_kind;
    }

private:
    Engine m_engine;
    Kind m_kind;
};
