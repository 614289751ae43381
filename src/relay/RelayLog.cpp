/*
 * Defines the relay's log category, enabled from info level up, and logs refusals to it.
 */
#include "RelayLog.h"

Q_LOGGING_CATEGORY(quorvinexRelay, "quorvinex.relay", QtInfoMsg)

void logRefusedFrame(qsizetype size, const QString &reason)
{
    qCWarning(quorvinexRelay).nospace().noquote() << "Refused a relay frame of " << size << " characters: " << reason;
}
