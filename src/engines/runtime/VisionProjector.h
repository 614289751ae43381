#pragma once

#include <QString>

#include <memory>

struct mtmd_context;
class LanguageModel;
typedef struct ggml_backend_device *ggml_backend_dev_t;

// A vision-language model's image encoder and projector (llama.cpp's mtmd context), read whole
// into memory beside its language model, so the projector file may be deleted once loaded.
class VisionProjector
{
public:
    // Reads the projector GGUF at `path` for `model`, which must outlive the projector, onto the
    // model's device (the GPU that holds its layers, or the CPU backend). Throws
    // ModelRuntimeError, also when the file has no vision encoder or does not match the model.
    [[nodiscard]] static std::unique_ptr<VisionProjector> load(const QString &path, const LanguageModel &model);

    ~VisionProjector();
    VisionProjector(const VisionProjector &) = delete;
    VisionProjector &operator=(const VisionProjector &) = delete;

    [[nodiscard]] mtmd_context *get() const
    {
        return m_context;
    }
    // Pixels per side of one image token (patch size times merge size) for projectors that take
    // images of any size in steps of it; 0 when the projector sizes images itself.
    [[nodiscard]] int pixelAlignment() const
    {
        return m_pixelAlignment;
    }

private:
    VisionProjector(mtmd_context *context, int pixelAlignment, qint64 bytes, ggml_backend_dev_t device);

    mtmd_context *m_context;
    int m_pixelAlignment;
    qint64 m_bytes;
    ggml_backend_dev_t m_device;
};
