/*
 * Builds a ready container from a folder: the scan finds the model file, the weights load, then
 * the tokenizer, and all of it moves into one context. An exception at any step leaves no
 * container behind.
 */
#include "engines/runtime/LLMModelFactory.h"

#include "engines/runtime/ComputeDevice.h"
#include "engines/runtime/LLMInputProcessor.h"
#include "engines/runtime/LanguageModel.h"
#include "engines/runtime/ModelFolder.h"

LLMModelFactory &LLMModelFactory::shared()
{
    static LLMModelFactory factory;
    return factory;
}

std::shared_ptr<ModelContainer> LLMModelFactory::loadContainer(const QString &directory, TokenizerLoader &tokenizerLoader) const
{
    const ModelFolder folder = ModelFolder::scan(directory);
    std::shared_ptr<LanguageModel> model = LanguageModel::load(folder.languageModelPath);
    // After the weights, so that the tokenizer finds their vocabulary instead of reading its own.
    std::shared_ptr<const Tokenizer> tokenizer = tokenizerLoader.load(directory);

    ModelContext context;
    // The name and device are read from `model` before it is moved away below.
    context.configuration = {model->name(), directory, ComputeDevice::describe(model->device())};
    // The processor takes its own share of the tokenizer, so this must come before the move.
    context.processor = std::make_shared<LLMInputProcessor>(tokenizer);
    context.tokenizer = std::move(tokenizer);
    context.model = std::move(model);
    return std::make_shared<ModelContainer>(std::move(context));
}
