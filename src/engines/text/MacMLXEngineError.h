#pragma once

#include "QuorvinexError.h"

// The text engine's load and request errors. what() is the user-facing description in UTF-8.
class MacMLXEngineError : public QuorvinexError
{
public:
    enum class Kind { notConfigured, notAppleSilicon, modelNotDownloaded, missingEncryptionKey, notLoaded };

    explicit MacMLXEngineError(Kind kind);

    [[nodiscard]] Kind kind() const
    {
        return m_kind;
    }

    [[nodiscard]] static QString description(Kind kind);

    friend bool operator==(const MacMLXEngineError &a, const MacMLXEngineError &b)
    {
        return a.m_kind == b.m_kind;
    }

private:
    Kind m_kind;
};
