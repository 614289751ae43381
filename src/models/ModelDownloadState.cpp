/*
 * Writes a state to a debug stream as its enumerator name, adding the text only for a failure:
 * Failed("Not signed in.").
 */
#include "models/ModelDownloadState.h"

#include <QMetaEnum>

QDebug operator<<(QDebug debug, const ModelDownloadState &state)
{
    const QDebugStateSaver saver(debug);
    debug.nospace() << QMetaEnum::fromType<ModelDownloadState::Case>().valueToKey(int(state.value()));
    if (state.is(ModelDownloadState::Case::Failed))
        debug << '(' << state.message() << ')';
    return debug;
}
