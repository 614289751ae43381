/*
 * Maps an engine and an error kind to the user-facing message. The constructor passes that text to
 * the base class before its own members are set, which works because description() is static and
 * takes both values as arguments.
 */
#include "engines/common/EngineError.h"

EngineError::EngineError(Engine engine, Kind kind)
    : QuorvinexError(description(engine, kind))
    , m_engine(engine)
    , m_kind(kind)
{
}

QString EngineError::description(Engine engine, Kind kind)
{
    // Matters only to notConfigured, modelNotDownloaded and notLoaded; the other kinds have one
    // text for both engines.
    const bool vision = engine == Engine::vision;
    switch (kind) {
    case Kind::notConfigured:
        return vision ? QStringLiteral("The on-device vision model isn't set up yet.")
                      : QStringLiteral("The on-device model isn't set up yet.");
    case Kind::unsupportedProcessor:
        return QStringLiteral("This computer's processor doesn't support on-device models (a 64-bit x86 or ARM processor is required).");
    case Kind::modelNotDownloaded:
        return vision ? QStringLiteral("The Quorvinex Eye model hasn't finished downloading yet.")
                      : QStringLiteral("The Quorvinex Base model hasn't finished downloading yet.");
    case Kind::missingEncryptionKey:
        return QStringLiteral("Could not set up the model decryption key.");
    case Kind::notLoaded:
        return vision ? QStringLiteral("The vision model failed to load.") : QStringLiteral("The model failed to load.");
    case Kind::invalidImage:
        return QStringLiteral("Could not decode the image data.");
    }
    // Reached only by a value that is none of the enumerators.
    return {};
}
