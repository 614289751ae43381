#pragma once

#include "engines/runtime/LMInput.h"
#include "engines/runtime/UserInput.h"

// Turns a user input into the model's input. Runs inside the container's exclusive access.
class InputProcessor
{
public:
    virtual ~InputProcessor() = default;

    // Throws when the input cannot be prepared (a template that fails, an image a text model
    // cannot take).
    [[nodiscard]] virtual LMInput prepare(const UserInput &input) const = 0;
};
