// make-test-model: writes a tiny llama-architecture GGUF with deterministic random
// weights and the tokenizer of a real vocab GGUF, so that tests can load and run a
// model through llama.cpp without downloading one. The output is meaningless text,
// but tokenization, chat templates and the decode loop are the real thing.
//
// usage: make-test-model --vocab <ggml-vocab-*.gguf> --out <file.gguf> [--seed N] [--type f16|f32]

#include "ggml.h"
#include "gguf.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Hyper-parameters: as small as llama.cpp accepts for a real multi-layer,
// grouped-query-attention model, so a run takes milliseconds.
constexpr uint32_t kLayers = 2;
constexpr uint32_t kEmbd = 64;
constexpr uint32_t kHeads = 4;
constexpr uint32_t kHeadsKv = 2;
constexpr uint32_t kHeadDim = kEmbd / kHeads;
constexpr uint32_t kFeedForward = 128;
constexpr uint32_t kContext = 2048;
constexpr float kRopeFreqBase = 10000.0f;
constexpr float kRmsEps = 1e-5f;

// general.file_type values from llama.h (LLAMA_FTYPE_ALL_F32 / LLAMA_FTYPE_MOSTLY_F16).
constexpr uint32_t kFileTypeF32 = 0;
constexpr uint32_t kFileTypeF16 = 1;

struct Options {
    std::string vocab;
    std::string out;
    uint64_t seed = 1;
    ggml_type type = GGML_TYPE_F16;
};

void usage(FILE * to) {
    std::fprintf(to, "usage: make-test-model --vocab <ggml-vocab-*.gguf> --out <file.gguf> [--seed N] [--type f16|f32]\n");
}

std::optional<Options> parse_args(int argc, char ** argv) {
    Options opt;
    for (int i = 1; i < argc; i++) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            std::exit(0);
        }
        if (arg != "--vocab" && arg != "--out" && arg != "--seed" && arg != "--type") {
            std::fprintf(stderr, "make-test-model: unknown option %s\n", argv[i]);
            return std::nullopt;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "make-test-model: missing value for %s\n", argv[i]);
            return std::nullopt;
        }
        std::string_view value = argv[++i];
        if (arg == "--vocab") {
            opt.vocab = value;
        } else if (arg == "--out") {
            opt.out = value;
        } else if (arg == "--seed") {
            char * end = nullptr;
            opt.seed = std::strtoull(argv[i], &end, 10);
            if (value.empty() || *end != '\0') {
                std::fprintf(stderr, "make-test-model: --seed needs a non-negative integer\n");
                return std::nullopt;
            }
        } else if (arg == "--type") {
            if (value == "f16") {
                opt.type = GGML_TYPE_F16;
            } else if (value == "f32") {
                opt.type = GGML_TYPE_F32;
            } else {
                std::fprintf(stderr, "make-test-model: --type must be f16 or f32\n");
                return std::nullopt;
            }
        }
    }
    if (opt.vocab.empty() || opt.out.empty()) {
        std::fprintf(stderr, "make-test-model: --vocab and --out are required\n");
        return std::nullopt;
    }
    return opt;
}

// splitmix64: tiny and fully specified, unlike std:: distributions whose output
// differs between standard libraries; the same seed must give the same file everywhere.
struct Rng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // uniform in [-1, 1)
    float uniform() { return static_cast<float>(static_cast<double>(next() >> 11) * 0x1.0p-53 * 2.0 - 1.0); }
};

uint64_t fnv1a(std::string_view s) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : s) {
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    return h;
}

struct GgufDeleter {
    void operator()(gguf_context * c) const { gguf_free(c); }
};
struct GgmlDeleter {
    void operator()(ggml_context * c) const { ggml_free(c); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufDeleter>;
using GgmlPtr = std::unique_ptr<ggml_context, GgmlDeleter>;

struct TensorSpec {
    std::string name;
    int64_t ne0;
    int64_t ne1;  // 0 for a vector
};

std::vector<TensorSpec> llama_tensors(int64_t n_vocab) {
    // The output projection is left out: llama.cpp then ties it to token_embd,
    // which halves the file (the embedding dominates its size).
    std::vector<TensorSpec> specs = {
        {"token_embd.weight", kEmbd, n_vocab},
        {"output_norm.weight", kEmbd, 0},
    };
    for (uint32_t i = 0; i < kLayers; i++) {
        const std::string blk = "blk." + std::to_string(i) + ".";
        specs.push_back({blk + "attn_norm.weight", kEmbd, 0});
        specs.push_back({blk + "attn_q.weight", kEmbd, kHeadDim * kHeads});
        specs.push_back({blk + "attn_k.weight", kEmbd, kHeadDim * kHeadsKv});
        specs.push_back({blk + "attn_v.weight", kEmbd, kHeadDim * kHeadsKv});
        specs.push_back({blk + "attn_output.weight", kHeadDim * kHeads, kEmbd});
        specs.push_back({blk + "ffn_norm.weight", kEmbd, 0});
        specs.push_back({blk + "ffn_gate.weight", kEmbd, kFeedForward});
        specs.push_back({blk + "ffn_up.weight", kEmbd, kFeedForward});
        specs.push_back({blk + "ffn_down.weight", kFeedForward, kEmbd});
    }
    return specs;
}

}  // namespace

int main(int argc, char ** argv) {
    const auto opt = parse_args(argc, argv);
    if (!opt) {
        usage(stderr);
        return 2;
    }

    GgufPtr vocab(gguf_init_from_file(opt->vocab.c_str(), {/*no_alloc =*/true, /*ctx =*/nullptr}));
    if (!vocab) {
        std::fprintf(stderr, "make-test-model: cannot read GGUF %s\n", opt->vocab.c_str());
        return 1;
    }
    const int64_t tokens_key = gguf_find_key(vocab.get(), "tokenizer.ggml.tokens");
    if (tokens_key < 0 || gguf_get_kv_type(vocab.get(), tokens_key) != GGUF_TYPE_ARRAY) {
        std::fprintf(stderr, "make-test-model: %s has no tokenizer.ggml.tokens\n", opt->vocab.c_str());
        return 1;
    }
    const auto n_vocab = static_cast<int64_t>(gguf_get_arr_n(vocab.get(), tokens_key));

    GgufPtr out(gguf_init_empty());
    // Copy everything, then keep only the tokenizer: the vocab file's own
    // architecture keys would contradict the llama hyper-parameters below.
    gguf_set_kv(out.get(), vocab.get());
    for (int64_t i = gguf_get_n_kv(out.get()) - 1; i >= 0; i--) {
        const std::string key = gguf_get_key(out.get(), i);
        if (key.rfind("tokenizer.", 0) != 0) {
            gguf_remove_key(out.get(), key.c_str());
        }
    }

    gguf_set_val_str(out.get(), "general.architecture", "llama");
    gguf_set_val_str(out.get(), "general.name", "tiny random llama (test model)");
    gguf_set_val_u32(out.get(), "general.file_type", opt->type == GGML_TYPE_F16 ? kFileTypeF16 : kFileTypeF32);
    gguf_set_val_u32(out.get(), "llama.vocab_size", static_cast<uint32_t>(n_vocab));
    gguf_set_val_u32(out.get(), "llama.context_length", kContext);
    gguf_set_val_u32(out.get(), "llama.embedding_length", kEmbd);
    gguf_set_val_u32(out.get(), "llama.block_count", kLayers);
    gguf_set_val_u32(out.get(), "llama.feed_forward_length", kFeedForward);
    gguf_set_val_u32(out.get(), "llama.attention.head_count", kHeads);
    gguf_set_val_u32(out.get(), "llama.attention.head_count_kv", kHeadsKv);
    gguf_set_val_f32(out.get(), "llama.attention.layer_norm_rms_epsilon", kRmsEps);
    gguf_set_val_u32(out.get(), "llama.rope.dimension_count", kHeadDim);
    gguf_set_val_f32(out.get(), "llama.rope.freq_base", kRopeFreqBase);

    const auto specs = llama_tensors(n_vocab);
    size_t data_size = 0;
    for (const auto & s : specs) {
        // Norm weights stay F32 as in converted models; ggml expects that for the CPU RMS-norm path.
        const ggml_type type = s.ne1 == 0 ? GGML_TYPE_F32 : opt->type;
        data_size += ggml_row_size(type, s.ne0) * static_cast<size_t>(s.ne1 == 0 ? 1 : s.ne1);
    }
    ggml_init_params params = {
        /*mem_size =*/data_size + specs.size() * (ggml_tensor_overhead() + GGML_MEM_ALIGN),
        /*mem_buffer =*/nullptr,
        /*no_alloc =*/false,
    };
    GgmlPtr ctx(ggml_init(params));
    if (!ctx) {
        std::fprintf(stderr, "make-test-model: out of memory\n");
        return 1;
    }

    std::vector<float> row;
    for (const auto & s : specs) {
        const bool is_norm = s.ne1 == 0;
        const ggml_type type = is_norm ? GGML_TYPE_F32 : opt->type;
        ggml_tensor * t = is_norm ? ggml_new_tensor_1d(ctx.get(), type, s.ne0)
                                  : ggml_new_tensor_2d(ctx.get(), type, s.ne0, s.ne1);
        ggml_set_name(t, s.name.c_str());

        // Each tensor gets its own stream so that its values do not depend on the
        // other tensors' sizes or order.
        Rng rng{opt->seed ^ fnv1a(s.name)};
        // Uniform with variance 1/fan_in keeps activations in range through the layers.
        const float scale = std::sqrt(3.0f / static_cast<float>(s.ne0));
        const int64_t rows = is_norm ? 1 : s.ne1;
        row.resize(static_cast<size_t>(s.ne0));
        for (int64_t r = 0; r < rows; r++) {
            for (auto & v : row) {
                v = is_norm ? 1.0f + 0.1f * rng.uniform() : scale * rng.uniform();
            }
            char * dst = static_cast<char *>(t->data) + static_cast<size_t>(r) * t->nb[1];
            if (type == GGML_TYPE_F16) {
                ggml_fp32_to_fp16_row(row.data(), reinterpret_cast<ggml_fp16_t *>(dst), s.ne0);
            } else {
                std::memcpy(dst, row.data(), row.size() * sizeof(float));
            }
        }
        gguf_add_tensor(out.get(), t);
    }

    // Write beside the target and rename, so a reader never sees a half-written model.
    const std::string tmp = opt->out + ".tmp";
    if (!gguf_write_to_file(out.get(), tmp.c_str(), /*only_meta =*/false)) {
        std::fprintf(stderr, "make-test-model: cannot write %s\n", tmp.c_str());
        std::remove(tmp.c_str());
        return 1;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, opt->out, ec);
    if (ec) {
        std::fprintf(stderr, "make-test-model: cannot rename %s to %s: %s\n", tmp.c_str(), opt->out.c_str(),
                     ec.message().c_str());
        std::remove(tmp.c_str());
        return 1;
    }
    std::printf("%s: llama, %u layers, n_embd %u, n_vocab %lld, %s, %lld tensors\n", opt->out.c_str(), kLayers, kEmbd,
                static_cast<long long>(n_vocab), ggml_type_name(opt->type), static_cast<long long>(specs.size()));
    return 0;
}
