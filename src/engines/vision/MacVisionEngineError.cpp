/*
 * Pairs each failure kind of the vision engine with one fixed sentence for the user, formed while
 * the error is constructed and handed to the base class.
 */
#include "MacVisionEngineError.h"

// The text comes from the parameter, since the base is built before m_kind is set.
MacVisionEngineError::MacVisionEngineError(Kind kind)
    : QuorvinexError(description(kind))
    , m_kind(kind)
{
}

QString MacVisionEngineError::description(Kind kind)
{
    switch (kind) {
    case Kind::notConfigured:
        return QStringLiteral("The on-device vision model isn't set up yet.");
    case Kind::notAppleSilicon:
        return QStringLiteral("This computer's processor doesn't support on-device models (a 64-bit x86 or ARM processor is required).");
    case Kind::modelNotDownloaded:
        return QStringLiteral("The Quorvinex Eye model hasn't finished downloading yet.");
    case Kind::missingEncryptionKey:
        return QStringLiteral("Could not set up the model decryption key.");
    case Kind::notLoaded:
        return QStringLiteral("The vision model failed to load.");
    case Kind::invalidImage:
        return QStringLiteral("Could not decode the image data.");
    }
    // Only a value outside the enumerators gets here, and its text is empty.
    return {};
}
