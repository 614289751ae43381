#include "ModelRuntimeError.h"

ModelRuntimeError::ModelRuntimeError(const QString &message)
    : m_message(message)
    , m_what(message.toUtf8())
{
}
