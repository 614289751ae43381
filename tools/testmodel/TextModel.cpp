// A tiny llama-architecture GGUF with deterministic random weights and the tokenizer of a real
// vocabulary GGUF, so that tests can load and run a model through llama.cpp without downloading
// one. The output is meaningless text, but tokenization, special tokens, chat templates and the
// decode loop are the real thing.

#include "TextModel.h"

#include "EncryptModel.h"
#include "TestModelCommon.h"

#include <cstdio>
#include <string>
#include <vector>

namespace testmodel {
namespace {

// As small as llama.cpp accepts for a real multi-layer, grouped-query-attention model; heads of
// 32 dimensions so that a quantised key-value cache (blocks of 32) fits them.
constexpr DecoderShape kDecoder = {
    /*architecture =*/"llama", /*layers =*/2, /*embd =*/64, /*heads =*/2, /*heads_kv =*/1, /*feed_forward =*/128,
    /*rms_eps =*/1e-5f, /*qkv_bias =*/false,
};
constexpr uint32_t kDefaultContext = 2048;
constexpr float kRopeFreqBase = 10000.0f;

void usage() {
    std::fprintf(stderr, "usage: make-test-model text --vocab <ggml-vocab-*.gguf> --out <file.gguf> [--seed N] [--type f16|f32]\n"
                         "           [--context N] [--encrypt-to DIR --key BASE64 [--label-prefix base]]\n");
}

} // namespace

int run_text_model(int argc, char ** argv) {
    const auto args = parse_arguments("text", argc, argv,
                                      {"--vocab", "--out", "--seed", "--type", "--context", "--encrypt-to", "--key", "--label-prefix"});
    if (!args || !args->count("--vocab") || !args->count("--out")) {
        usage();
        return 2;
    }
    const auto options = model_options("text", *args, kDefaultContext, usage);
    if (!options) {
        return 2;
    }
    const ggml_type type = options->type;
    const std::string out_path = args->at("--out");

    GgufPtr out(gguf_init_empty());
    const auto n_vocab = copy_tokenizer(out.get(), args->at("--vocab"));
    if (!n_vocab) {
        return 1;
    }
    gguf_set_val_str(out.get(), "general.architecture", "llama");
    gguf_set_val_str(out.get(), "general.name", "tiny random llama (test model)");
    gguf_set_val_u32(out.get(), "general.file_type", options->file_type);
    gguf_set_val_u32(out.get(), "llama.vocab_size", static_cast<uint32_t>(*n_vocab));
    add_decoder_metadata(out.get(), kDecoder, options->context);
    gguf_set_val_u32(out.get(), "llama.rope.dimension_count", kDecoder.head_dim());
    gguf_set_val_f32(out.get(), "llama.rope.freq_base", kRopeFreqBase);

    const auto specs = decoder_tensors(kDecoder, *n_vocab, type);
    const GgmlPtr tensors = add_random_tensors(out.get(), specs, options->seed);
    if (!tensors) {
        std::fprintf(stderr, "make-test-model text: out of memory\n");
        return 1;
    }
    if (!write_atomically(out.get(), out_path)) {
        return 1;
    }
    std::printf("%s: llama, %u layers, n_embd %u, n_vocab %lld, context %llu, %s, %zu tensors\n", out_path.c_str(), kDecoder.layers,
                kDecoder.embd, static_cast<long long>(*n_vocab), static_cast<unsigned long long>(options->context),
                ggml_type_name(type), specs.size());

    if (options->encrypt) {
        const std::string prefix = args->count("--label-prefix") ? args->at("--label-prefix") : "base";
        if (!encrypt_into(out_path, args->at("--encrypt-to"), args->at("--key"), prefix)) {
            return 1;
        }
    }
    return 0;
}

} // namespace testmodel
