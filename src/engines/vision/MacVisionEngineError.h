#pragma once

#include "QuorvinexError.h"

// The vision engine's load and request errors. what() is the user-facing description in UTF-8.
class MacVisionEngineError : public QuorvinexError
{
public:
    enum class Kind { notConfigured, notAppleSilicon, modelNotDownloaded, missingEncryptionKey, notLoaded, invalidImage };

    explicit MacVisionEngineError(Kind kind);

    [[nodiscard]] Kind kind() const
    {
        return m_kind;
    }

    [[nodiscard]] static QString description(Kind kind);

    friend bool operator==(const MacVisionEngineError &a, const MacVisionEngineError &b)
    {
        return a.m_kind == b.m_kind;
    }

private:
    Kind m_kind;
};
