/*
 * Prints a phase for debugging as its enumerator's name, with any message in brackets.
 */
#include "session/AppPhase.h"

#include <QDebug>
#include <QMetaEnum>

QDebug operator<<(QDebug debug, const AppPhase &phase)
{
    // Restores the caller's spacing, which nospace changes.
    QDebugStateSaver saver(debug);
    debug.nospace() << QMetaEnum::fromType<AppPhase::Case>().valueToKey(int(phase.value()));
    if (!phase.message().isEmpty())
        debug << '(' << phase.message() << ')';
    return debug;
}
