#include "LLMModelFactory.h"

#include "LLMInputProcessor.h"
#include "LanguageModel.h"
#include "ModelFolder.h"

#include <future>

LLMModelFactory &LLMModelFactory::shared()
{
    static LLMModelFactory factory;
    return factory;
}

std::shared_ptr<ModelContainer> LLMModelFactory::loadContainer(const QString &directory, TokenizerLoader &tokenizerLoader) const
{
    const ModelFolder folder = ModelFolder::scan(directory);
    // The tokenizer is read beside the weights: reading a large vocabulary takes about as long as
    // the weights of a small model.
    std::future<std::shared_ptr<const Tokenizer>> tokenizing =
        std::async(std::launch::async, [&tokenizerLoader, directory] { return tokenizerLoader.load(directory); });
    std::shared_ptr<LanguageModel> model;
    try {
        model = LanguageModel::load(folder.languageModelPath);
    } catch (...) {
        // The loader must be done with the folder before the caller removes it.
        tokenizing.wait();
        throw;
    }
    std::shared_ptr<const Tokenizer> tokenizer = tokenizing.get();

    ModelContext context;
    context.configuration = {model->name(), directory};
    context.processor = std::make_shared<LLMInputProcessor>(tokenizer);
    context.tokenizer = std::move(tokenizer);
    context.model = std::move(model);
    return std::make_shared<ModelContainer>(std::move(context));
}
