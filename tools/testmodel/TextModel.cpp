// A tiny llama-architecture GGUF with deterministic random weights and the tokenizer of a real
// vocabulary GGUF, so that tests can load and run a model through llama.cpp without downloading
// one. The output is meaningless text, but tokenization, special tokens, chat templates and the
// decode loop are the real thing.

#include "TextModel.h"

#include "EncryptModel.h"
#include "TestModelCommon.h"

#include <cstdio>
#include <optional>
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
                         "           [--context N] [--layers N] [--embd N (a multiple of 256)]\n"
                         "           [--encrypt-to DIR --key BASE64 [--label-prefix base]]\n");
}

// The tiny shape, or a larger one for benchmarks at a realistic size: heads of 64 dimensions,
// four query heads per key-value head and a feed-forward twice the embedding, as small models
// have them.
std::optional<DecoderShape> decoder_shape(const Arguments & args) {
    DecoderShape shape = kDecoder;
    const auto layers = unsigned_option("text", args, "--layers", kDecoder.layers);
    const auto embd = unsigned_option("text", args, "--embd", kDecoder.embd);
    if (!layers || !embd) {
        return std::nullopt;
    }
    if (*layers < 1 || *layers > 256 || (args.count("--embd") && (*embd < 256 || *embd > 16384 || *embd % 256 != 0))) {
        std::fprintf(stderr, "make-test-model text: --layers takes 1 to 256, --embd a multiple of 256 up to 16384\n");
        return std::nullopt;
    }
    shape.layers = static_cast<uint32_t>(*layers);
    if (args.count("--embd")) {
        shape.embd = static_cast<uint32_t>(*embd);
        shape.heads = shape.embd / 64;
        shape.heads_kv = shape.heads / 4;
        shape.feed_forward = 2 * shape.embd;
    }
    return shape;
}

} // namespace

int run_text_model(int argc, char ** argv) {
    const auto args = parse_arguments("text", argc, argv,
                                      {"--vocab", "--out", "--seed", "--type", "--context", "--layers", "--embd", "--encrypt-to", "--key",
                                       "--label-prefix"});
    if (!args || !args->count("--vocab") || !args->count("--out")) {
        usage();
        return 2;
    }
    const auto options = model_options("text", *args, kDefaultContext, usage);
    if (!options) {
        return 2;
    }
    const auto decoder = decoder_shape(*args);
    if (!decoder) {
        usage();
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
    add_decoder_metadata(out.get(), *decoder, options->context);
    gguf_set_val_u32(out.get(), "llama.rope.dimension_count", decoder->head_dim());
    gguf_set_val_f32(out.get(), "llama.rope.freq_base", kRopeFreqBase);

    const auto specs = decoder_tensors(*decoder, *n_vocab, type);
    const GgmlPtr tensors = add_random_tensors(out.get(), specs, options->seed);
    if (!tensors) {
        std::fprintf(stderr, "make-test-model text: out of memory\n");
        return 1;
    }
    if (!write_atomically(out.get(), out_path)) {
        return 1;
    }
    std::printf("%s: llama, %u layers, n_embd %u, n_vocab %lld, context %llu, %s, %zu tensors\n", out_path.c_str(), decoder->layers,
                decoder->embd, static_cast<long long>(*n_vocab), static_cast<unsigned long long>(options->context),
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
