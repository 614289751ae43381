/*
 * Passes the message on unchanged; the class adds only a type to catch.
 */
#include "engines/runtime/ModelRuntimeError.h"

ModelRuntimeError::ModelRuntimeError(const QString &message)
    : QuorvinexError(message)
{
}
