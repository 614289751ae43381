/*
 * Prints a load state as its enumerator's name, followed by the message for a failure.
 */
#include "engines/common/ModelLoadState.h"

#include <QMetaEnum>

QDebug operator<<(QDebug debug, const ModelLoadState &state)
{
    // Restores the caller's spacing, which nospace() changes.
    const QDebugStateSaver saver(debug);
    debug.nospace() << QMetaEnum::fromType<ModelLoadState::Case>().valueToKey(int(state.value()));
    if (state.is(ModelLoadState::Case::Failed))
        debug << '(' << state.message() << ')';
    return debug;
}
