#pragma once

#include "engines/interfaces/InferenceEngine.h"
#include "engines/interfaces/LoadableEngine.h"

// The text engine as the root state holds it: it answers the relay's chats and loads its model
// from the text download. Virtual so that an engine that is already loadable through its base
// stays one loadable engine.
class LoadableTextEngine : public InferenceEngine, public virtual LoadableEngine
{
};
