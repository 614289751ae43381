#pragma once

namespace testmodel
{

// make-test-model text --vocab <ggml-vocab-*.gguf> --out <file.gguf> [--seed N] [--type f16|f32]
//     [--context N] [--layers N] [--embd N] [--encrypt-to DIR --key BASE64 [--label-prefix base]]
int run_text_model(int argc, char **argv);

} // namespace testmodel
