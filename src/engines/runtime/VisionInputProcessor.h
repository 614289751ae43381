#pragma once

#include "engines/runtime/InputProcessor.h"
#include "engines/runtime/LlamaHandles.h"

#include <QSize>

#include <memory>

class LanguageModel;
class VisionProjector;

// The input processor of vision-language models. Messages go through the model's chat template,
// where an image part ({"type": "image"}) becomes mtmd's media marker; a plain-text prompt must
// carry one marker per image itself. Each image is first scaled to the pixel budget (for
// projectors that take any size), then mtmd tokenizes the prompt into text and image chunks,
// which the prepared input evaluates into the generation context.
//
// For the generation, the prompt's "positions" are the key-value cells it fills: with M-RoPE an
// image takes fewer positions than cells, and the cells are what must fit the context.
class VisionInputProcessor final : public InputProcessor
{
public:
    VisionInputProcessor(std::shared_ptr<const LanguageModel> model, std::shared_ptr<const VisionProjector> projector);
    ~VisionInputProcessor() override;

    [[nodiscard]] LMInput prepare(const UserInput &input) const override;

    // The size an image of `size` is scaled to: both sides multiples of `alignment`, the aspect
    // ratio kept as closely as that allows, and the area within [minPixels, maxPixels] (a minimum
    // above the maximum gives way to it), as Qwen-VL's "smart resize" does. A zero or negative
    // minimum is no minimum. Throws ModelRuntimeError when the maximum is below one token's
    // area or the aspect ratio exceeds 200.
    [[nodiscard]] static QSize scaledSize(QSize size, int alignment, qint64 minPixels, qint64 maxPixels);

private:
    std::shared_ptr<const LanguageModel> m_model;
    std::shared_ptr<const VisionProjector> m_projector;
    ChatTemplatesPtr m_templates;
};
