#pragma once

#include "engines/runtime/InputProcessor.h"
#include "engines/runtime/LanguageModel.h"
#include "engines/runtime/ModelConfiguration.h"
#include "engines/runtime/Tokenizer.h"

#include <memory>

// Everything an action inside a container works with: the loaded model, its input processor and
// its tokenizer.
struct ModelContext {
    ModelConfiguration configuration;
    std::shared_ptr<LanguageModel> model;
    std::shared_ptr<const InputProcessor> processor;
    std::shared_ptr<const Tokenizer> tokenizer;
};
