/*
 * Builds a ready-to-use container for a vision-language model from one folder: it finds the model
 * files, loads weights, projector and tokenizer in that order, and bundles them with an input
 * processor that shares the model and projector.
 */
#include "engines/runtime/VisionModelFactory.h"

#include "engines/runtime/ComputeDevice.h"
#include "engines/runtime/LanguageModel.h"
#include "engines/runtime/ModelFolder.h"
#include "engines/runtime/ModelRuntimeError.h"
#include "engines/runtime/VisionInputProcessor.h"
#include "engines/runtime/VisionProjector.h"

VisionModelFactory &VisionModelFactory::shared()
{
    // Constructed on the first call; the language guarantees this happens once even when threads
    // race.
    static VisionModelFactory factory;
    return factory;
}

std::shared_ptr<ModelContainer> VisionModelFactory::loadContainer(const QString &directory, TokenizerLoader &tokenizerLoader) const
{
    const ModelFolder folder = ModelFolder::scan(directory);
    // Checked before the weights are loaded, so a folder without a projector fails early.
    if (folder.projectorPath.isEmpty())
        throw ModelRuntimeError(
            QStringLiteral("The folder “%1” holds no vision projector (a GGUF of architecture “clip”).").arg(directory));
    std::shared_ptr<LanguageModel> model = LanguageModel::load(folder.languageModelPath);
    // Needs the loaded language model, so it cannot move ahead of it.
    std::shared_ptr<const VisionProjector> projector = VisionProjector::load(folder.projectorPath, *model);
    // After the weights, so that the tokenizer finds their vocabulary instead of reading its own.
    std::shared_ptr<const Tokenizer> tokenizer = tokenizerLoader.load(directory);

    ModelContext context;
    // Read from `model` before the move below empties that pointer.
    context.configuration = {model->name(), directory, ComputeDevice::describe(model->device())};
    context.processor = std::make_shared<VisionInputProcessor>(model, std::move(projector));
    context.tokenizer = std::move(tokenizer);
    context.model = std::move(model);
    return std::make_shared<ModelContainer>(std::move(context));
}
