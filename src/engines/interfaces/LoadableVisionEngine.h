#pragma once

#include "engines/interfaces/LoadableEngine.h"
#include "engines/interfaces/OCREngine.h"

// The vision engine as the root state holds it: it reads the relay's images and loads its model
// from the vision download; virtual like LoadableTextEngine.
class LoadableVisionEngine : public OCREngine, public virtual LoadableEngine
{
};
