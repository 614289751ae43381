// A tiny llama-architecture GGUF with deterministic random weights and the tokenizer of a real
// vocabulary GGUF, so that tests can load and run a model through llama.cpp without downloading
// one. The output is meaningless text, but tokenization, special tokens, chat templates and the
// decode loop are the real thing.

#include "TextModel.h"

#include "EncryptModel.h"
#include "TestModelCommon.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace testmodel {
namespace {

// As small as llama.cpp accepts for a real multi-layer, grouped-query-attention model; heads of
// 32 dimensions so that a quantised key-value cache (blocks of 32) fits them.
constexpr uint32_t kLayers = 2;
constexpr uint32_t kEmbd = 64;
constexpr uint32_t kHeads = 2;
constexpr uint32_t kHeadsKv = 1;
constexpr uint32_t kHeadDim = kEmbd / kHeads;
constexpr uint32_t kFeedForward = 128;
constexpr uint32_t kDefaultContext = 2048;
constexpr float kRopeFreqBase = 10000.0f;
constexpr float kRmsEps = 1e-5f;

// general.file_type values from llama.h (LLAMA_FTYPE_ALL_F32 / LLAMA_FTYPE_MOSTLY_F16).
constexpr uint32_t kFileTypeF32 = 0;
constexpr uint32_t kFileTypeF16 = 1;

void usage() {
    std::fprintf(stderr, "usage: make-test-model text --vocab <ggml-vocab-*.gguf> --out <file.gguf> [--seed N] [--type f16|f32]\n"
                         "           [--context N] [--encrypt-to DIR --key BASE64 [--label-prefix base]]\n");
}

std::vector<TensorSpec> llama_tensors(int64_t n_vocab, ggml_type type) {
    // The output projection is left out: llama.cpp then ties it to token_embd, which halves the
    // file (the embedding dominates its size). Norm weights stay F32 as in converted models.
    std::vector<TensorSpec> specs = {
        {"token_embd.weight", {kEmbd, n_vocab}, type},
        {"output_norm.weight", {kEmbd}, GGML_TYPE_F32, Fill::norm},
    };
    for (uint32_t i = 0; i < kLayers; i++) {
        const std::string blk = "blk." + std::to_string(i) + ".";
        specs.push_back({blk + "attn_norm.weight", {kEmbd}, GGML_TYPE_F32, Fill::norm});
        specs.push_back({blk + "attn_q.weight", {kEmbd, kHeadDim * kHeads}, type});
        specs.push_back({blk + "attn_k.weight", {kEmbd, kHeadDim * kHeadsKv}, type});
        specs.push_back({blk + "attn_v.weight", {kEmbd, kHeadDim * kHeadsKv}, type});
        specs.push_back({blk + "attn_output.weight", {kHeadDim * kHeads, kEmbd}, type});
        specs.push_back({blk + "ffn_norm.weight", {kEmbd}, GGML_TYPE_F32, Fill::norm});
        specs.push_back({blk + "ffn_gate.weight", {kEmbd, kFeedForward}, type});
        specs.push_back({blk + "ffn_up.weight", {kEmbd, kFeedForward}, type});
        specs.push_back({blk + "ffn_down.weight", {kFeedForward, kEmbd}, type});
    }
    return specs;
}

} // namespace

int run_text_model(int argc, char ** argv) {
    const auto args = parse_arguments("text", argc, argv,
                                      {"--vocab", "--out", "--seed", "--type", "--context", "--encrypt-to", "--key", "--label-prefix"});
    if (!args || !args->count("--vocab") || !args->count("--out")) {
        usage();
        return 2;
    }
    const auto seed = unsigned_option("text", *args, "--seed", 1);
    const auto context = unsigned_option("text", *args, "--context", kDefaultContext);
    if (!seed || !context || *context == 0) {
        usage();
        return 2;
    }
    ggml_type type = GGML_TYPE_F16;
    if (args->count("--type")) {
        const std::string value = args->at("--type");
        if (value == "f32") {
            type = GGML_TYPE_F32;
        } else if (value != "f16") {
            std::fprintf(stderr, "make-test-model text: --type must be f16 or f32\n");
            return 2;
        }
    }
    const bool encrypt = args->count("--encrypt-to") > 0;
    if (encrypt != (args->count("--key") > 0)) {
        std::fprintf(stderr, "make-test-model text: --encrypt-to and --key go together\n");
        return 2;
    }
    const std::string out_path = args->at("--out");

    GgufPtr out(gguf_init_empty());
    const auto n_vocab = copy_tokenizer(out.get(), args->at("--vocab"));
    if (!n_vocab) {
        return 1;
    }
    gguf_set_val_str(out.get(), "general.architecture", "llama");
    gguf_set_val_str(out.get(), "general.name", "tiny random llama (test model)");
    gguf_set_val_u32(out.get(), "general.file_type", type == GGML_TYPE_F16 ? kFileTypeF16 : kFileTypeF32);
    gguf_set_val_u32(out.get(), "llama.vocab_size", static_cast<uint32_t>(*n_vocab));
    gguf_set_val_u32(out.get(), "llama.context_length", static_cast<uint32_t>(*context));
    gguf_set_val_u32(out.get(), "llama.embedding_length", kEmbd);
    gguf_set_val_u32(out.get(), "llama.block_count", kLayers);
    gguf_set_val_u32(out.get(), "llama.feed_forward_length", kFeedForward);
    gguf_set_val_u32(out.get(), "llama.attention.head_count", kHeads);
    gguf_set_val_u32(out.get(), "llama.attention.head_count_kv", kHeadsKv);
    gguf_set_val_f32(out.get(), "llama.attention.layer_norm_rms_epsilon", kRmsEps);
    gguf_set_val_u32(out.get(), "llama.rope.dimension_count", kHeadDim);
    gguf_set_val_f32(out.get(), "llama.rope.freq_base", kRopeFreqBase);

    const auto specs = llama_tensors(*n_vocab, type);
    const GgmlPtr tensors = add_random_tensors(out.get(), specs, *seed);
    if (!tensors) {
        std::fprintf(stderr, "make-test-model text: out of memory\n");
        return 1;
    }
    if (!write_atomically(out.get(), out_path)) {
        return 1;
    }
    std::printf("%s: llama, %u layers, n_embd %u, n_vocab %lld, context %llu, %s, %zu tensors\n", out_path.c_str(), kLayers, kEmbd,
                static_cast<long long>(*n_vocab), static_cast<unsigned long long>(*context), ggml_type_name(type), specs.size());

    if (encrypt) {
        const std::string name = std::filesystem::path(out_path).filename().string();
        const std::string prefix = args->count("--label-prefix") ? args->at("--label-prefix") : "base";
        const std::filesystem::path target = std::filesystem::path(args->at("--encrypt-to")) / name;
        std::error_code ec;
        std::filesystem::create_directories(target.parent_path(), ec);
        if (!encrypt_file(out_path, target.string(), args->at("--key"), prefix + "/" + name)) {
            return 1;
        }
        std::printf("%s: encrypted under the label %s/%s\n", target.string().c_str(), prefix.c_str(), name.c_str());
    }
    return 0;
}

} // namespace testmodel
