/*
 * Writes a refused frame's length and the reason as one warning.
 */
#include "relay/RefusedFrame.h"

#include "relay/RelayLog.h"

void logRefusedFrame(qsizetype size, const QString &reason)
{
    qCWarning(quorvinexRelay).nospace().noquote() << "Refused a relay frame of " << size << " characters: " << reason;
}
