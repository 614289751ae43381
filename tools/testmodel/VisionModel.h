#pragma once

namespace testmodel
{

// make-test-model vision --vocab <ggml-vocab-qwen2.gguf> --out <model.gguf> --projector <mmproj.gguf>
//     [--seed N] [--type f16|f32] [--context N] [--encrypt-to DIR --key BASE64 [--label-prefix vision]]
int run_vision_model(int argc, char **argv);

} // namespace testmodel
