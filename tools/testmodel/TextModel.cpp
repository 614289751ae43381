// A tiny llama-architecture GGUF with deterministic random weights and the tokenizer of a real
// vocabulary GGUF, so that tests can load and run a model through llama.cpp without downloading
// one. The output is meaningless text, but tokenization, special tokens, chat templates and the
// decode loop are the real thing.

#include "TextModel.h"

#include "EncryptModel.h"
#include "TestModelCommon.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace testmodel
{
namespace
{

// As small as llama.cpp accepts for a real multi-layer, grouped-query-attention model; heads of
// 32 dimensions so that a quantised key-value cache (blocks of 32) fits them.
constexpr DecoderShape kDecoder = {
    /*architecture =*/"llama",
    /*layers =*/2,
    /*embd =*/64,
    /*heads =*/2,
    /*heads_kv =*/1,
    /*feed_forward =*/128,
    /*rms_eps =*/1e-5f,
    /*qkv_bias =*/false,
};
constexpr uint32_t kDefaultContext = 2048;
// The width of a model made to a size: a small real model's (heads of 64, four queries per key).
constexpr uint32_t kSizedEmbd = 2048;
constexpr float kRopeFreqBase = 10000.0f;

void usage()
{
    std::fprintf(stderr,
                 "usage: make-test-model text --vocab <ggml-vocab-*.gguf> --out <file.gguf> [--seed N] [--type f16|f32]\n"
                 "           [--context N] [--encrypt-to DIR --key BASE64 [--label-prefix base]]\n"
                 "           [--size-mb N | --layers N --embd N --feed-forward N]\n"
                 "  --size-mb picks the number of layers (width --embd, default %u) that brings the file nearest N MB;\n"
                 "  --layers, --embd (a multiple of 64) and --feed-forward set the shape; the default is a tiny model.\n",
                 kSizedEmbd);
}

// The decoder of the options: the tiny default, a given shape, or a shape grown to a file size.
std::optional<DecoderShape> decoder_shape(const Arguments &args, int64_t n_vocab, ggml_type type)
{
    const bool sized = args.count("--size-mb") != 0;
    if (!sized && !args.count("--layers") && !args.count("--embd") && !args.count("--feed-forward")) {
        return kDecoder;
    }
    const auto embd = unsigned_option("text", args, "--embd", sized ? kSizedEmbd : kDecoder.embd);
    if (!embd || *embd == 0 || *embd % 64 != 0 || *embd > 65536) {
        std::fprintf(stderr, "make-test-model text: --embd must be a multiple of 64 up to 65536\n");
        return std::nullopt;
    }
    const auto feed_forward = unsigned_option("text", args, "--feed-forward", sized ? *embd * 11 / 4 : *embd * 2);
    const auto layers = unsigned_option("text", args, "--layers", kDecoder.layers);
    const auto size_mb = unsigned_option("text", args, "--size-mb", 0);
    if (!feed_forward || !layers || !size_mb || *feed_forward == 0 || *layers == 0 || *layers > 1024 || *feed_forward > 262144) {
        std::fprintf(stderr, "make-test-model text: --layers (1 to 1024) and --feed-forward (1 to 262144) must be positive numbers\n");
        return std::nullopt;
    }
    DecoderShape shape = kDecoder;
    shape.embd = static_cast<uint32_t>(*embd);
    shape.heads = shape.embd / 64;
    shape.heads_kv = std::max<uint32_t>(1, shape.heads / 4);
    shape.feed_forward = static_cast<uint32_t>(*feed_forward);
    shape.layers = static_cast<uint32_t>(*layers);
    if (sized) {
        // The embedding is fixed by the vocabulary; layers make up the rest.
        shape.layers = 0;
        const double fixed = double(tensors_bytes(decoder_tensors(shape, n_vocab, type)));
        shape.layers = 1;
        const double per_layer = double(tensors_bytes(decoder_tensors(shape, n_vocab, type))) - fixed;
        const double wanted = double(*size_mb) * 1e6;
        shape.layers = static_cast<uint32_t>(std::clamp((wanted - fixed) / per_layer + 0.5, 1.0, 1024.0));
    }
    return shape;
}

} // namespace

int run_text_model(int argc, char **argv)
{
    const auto args = parse_arguments("text",
                                      argc,
                                      argv,
                                      {"--vocab",
                                       "--out",
                                       "--seed",
                                       "--type",
                                       "--context",
                                       "--encrypt-to",
                                       "--key",
                                       "--label-prefix",
                                       "--size-mb",
                                       "--layers",
                                       "--embd",
                                       "--feed-forward"});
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
    const std::optional<DecoderShape> shape = decoder_shape(*args, *n_vocab, type);
    if (!shape) {
        usage();
        return 2;
    }
    gguf_set_val_u32(out.get(), "llama.vocab_size", static_cast<uint32_t>(*n_vocab));
    add_decoder_metadata(out.get(), *shape, options->context);
    gguf_set_val_u32(out.get(), "llama.rope.dimension_count", shape->head_dim());
    gguf_set_val_f32(out.get(), "llama.rope.freq_base", kRopeFreqBase);

    const auto specs = decoder_tensors(*shape, *n_vocab, type);
    const GgmlPtr tensors = add_random_tensors(out.get(), specs, options->seed);
    if (!tensors) {
        std::fprintf(stderr, "make-test-model text: out of memory\n");
        return 1;
    }
    if (!write_atomically(out.get(), out_path)) {
        return 1;
    }
    std::printf("%s: llama, %u layers, n_embd %u, n_vocab %lld, context %llu, %s, %zu tensors\n",
                out_path.c_str(),
                shape->layers,
                shape->embd,
                static_cast<long long>(*n_vocab),
                static_cast<unsigned long long>(options->context),
                ggml_type_name(type),
                specs.size());

    if (options->encrypt) {
        const std::string prefix = args->count("--label-prefix") ? args->at("--label-prefix") : "base";
        if (!encrypt_into(out_path, args->at("--encrypt-to"), args->at("--key"), prefix)) {
            return 1;
        }
    }
    return 0;
}

} // namespace testmodel
