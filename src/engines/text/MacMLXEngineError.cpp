/*
 * Turns each error kind into a fixed English sentence, which the constructor hands to the base
 * class as the error's message.
 */
#include "MacMLXEngineError.h"

// description() is static, so it can run before the base and m_kind exist.
MacMLXEngineError::MacMLXEngineError(Kind kind)
    : QuorvinexError(description(kind))
    , m_kind(kind)
{
}

QString MacMLXEngineError::description(Kind kind)
{
    switch (kind) {
    case Kind::notConfigured:
        return QStringLiteral("The on-device model isn't set up yet.");
    case Kind::notAppleSilicon:
        return QStringLiteral("This computer's processor doesn't support on-device models (a 64-bit x86 or ARM processor is required).");
    case Kind::modelNotDownloaded:
        return QStringLiteral("The Quorvinex Base model hasn't finished downloading yet.");
    case Kind::missingEncryptionKey:
        return QStringLiteral("Could not set up the model decryption key.");
    case Kind::notLoaded:
        return QStringLiteral("The model failed to load.");
    }
    // Reached only by a value outside the enumerators; gives a null string.
    return {};
}
