#pragma once

#include "errors/QuorvinexError.h"

// A failure of the model runtime (a model that does not load, a prompt that does not fit, a decode
// that fails). what() is the description in UTF-8, as the engines report it.
class ModelRuntimeError : public QuorvinexError
{
public:
    explicit ModelRuntimeError(const QString &message);
};
