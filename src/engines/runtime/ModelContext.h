#pragma once

#include "InputProcessor.h"
#include "LanguageModel.h"
#include "ModelConfiguration.h"
#include "Tokenizer.h"

#include <memory>

// Everything an action inside a container works with: the loaded model, its input processor and
// its tokenizer.
struct ModelContext {
    ModelConfiguration configuration;
    std::shared_ptr<LanguageModel> model;
    std::shared_ptr<const InputProcessor> processor;
    std::shared_ptr<const Tokenizer> tokenizer;
};
