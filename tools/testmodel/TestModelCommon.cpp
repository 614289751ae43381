/*
 * Takes a model generator from its command line to a finished GGUF file. The arguments become a
 * map, from which the checked options are read. copy_tokenizer comes early, since the token count
 * it returns sizes the embedding in decoder_tensors. The resulting list of specs drives both the
 * size calculation and the filling of the tensors, and write_atomically puts the result in place.
 */
#include "TestModelCommon.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace testmodel
{

// Expects argv to start at the first option, with the program and command names already stripped,
// because the loop begins at index 0.
std::optional<Arguments> parse_arguments(const char *command, int argc, char **argv, const std::vector<std::string> &allowed)
{
    Arguments args;
    for (int i = 0; i < argc; i++) {
        const std::string name = argv[i];
        bool known = false;
        for (const auto &a : allowed) {
            known = known || a == name;
        }
        if (!known) {
            std::fprintf(stderr, "make-test-model %s: unknown option %s\n", command, argv[i]);
            return std::nullopt;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "make-test-model %s: missing value for %s\n", command, argv[i]);
            return std::nullopt;
        }
        // The word after a name is taken as its value whatever it looks like: in "--vocab --out x"
        // the vocabulary becomes "--out", and x is then refused as an unknown option. emplace does
        // not overwrite, so its false result reveals a repeated name.
        if (!args.emplace(name, argv[++i]).second) {
            std::fprintf(stderr, "make-test-model %s: %s given twice\n", command, name.c_str());
            return std::nullopt;
        }
    }
    return args;
}

std::optional<uint64_t> unsigned_option(const char *command, const Arguments &args, const std::string &name, uint64_t fallback)
{
    const auto found = args.find(name);
    if (found == args.end()) {
        return fallback;
    }
    char *end = nullptr;
    const uint64_t value = std::strtoull(found->second.c_str(), &end, 10);
    // strtoull alone would read an empty string as 0 and wrap "-1" to 18446744073709551615, hence
    // the first two tests. The last one catches trailing text: for "12x", end stops at the x.
    if (found->second.empty() || found->second[0] == '-' || *end != '\0') {
        std::fprintf(stderr, "make-test-model %s: %s needs a non-negative integer\n", command, name.c_str());
        return std::nullopt;
    }
    return value;
}

std::optional<ModelOptions> model_options(const char *command, const Arguments &args, uint64_t default_context, void (*usage)())
{
    const auto seed = unsigned_option(command, args, "--seed", 1);
    const auto context = unsigned_option(command, args, "--context", default_context);
    // A context of 0 is refused like a malformed number, while a seed of 0 is accepted.
    if (!seed || !context || *context == 0) {
        usage();
        return std::nullopt;
    }
    ggml_type type = GGML_TYPE_F16;
    if (args.count("--type")) {
        const std::string value = args.at("--type");
        if (value == "f32") {
            type = GGML_TYPE_F32;
        } else if (value != "f16") {
            std::fprintf(stderr, "make-test-model %s: --type must be f16 or f32\n", command);
            return std::nullopt;
        }
    }
    const bool encrypt = args.count("--encrypt-to") > 0;
    // Comparing the two presence flags catches either option given alone; both or neither passes.
    if (encrypt != (args.count("--key") > 0)) {
        std::fprintf(stderr, "make-test-model %s: --encrypt-to and --key go together\n", command);
        return std::nullopt;
    }
    constexpr uint32_t file_type_f32 = 0;
    constexpr uint32_t file_type_f16 = 1;
    return ModelOptions{*seed, *context, type, type == GGML_TYPE_F16 ? file_type_f16 : file_type_f32, encrypt};
}

uint64_t Rng::next()
{
    // The state just advances by a fixed odd step, so it passes through all 2^64 values before
    // repeating. The mixing below works on a copy and never feeds back.
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

float Rng::uniform()
{
    // Keeps the top 53 bits, as many as a double holds exactly, then stretches them to the range:
    // 0 becomes -1, and 2^52 becomes 0.5 and then 0.
    return static_cast<float>(static_cast<double>(next() >> 11) * 0x1.0p-53 * 2.0 - 1.0);
}

uint64_t fnv1a(std::string_view s)
{
    uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : s) {
        // The cast keeps bytes above 127 from being sign-extended where char is signed, so a name
        // hashes alike on every platform.
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    return h;
}

void add_decoder_metadata(gguf_context *out, const DecoderShape &shape, uint64_t context)
{
    // llama.cpp looks these keys up under the model's architecture name, so the prefix has to
    // equal the general.architecture value that the caller sets.
    const std::string arch = shape.architecture;
    gguf_set_val_u32(out, (arch + ".context_length").c_str(), static_cast<uint32_t>(context));
    gguf_set_val_u32(out, (arch + ".embedding_length").c_str(), shape.embd);
    gguf_set_val_u32(out, (arch + ".block_count").c_str(), shape.layers);
    gguf_set_val_u32(out, (arch + ".feed_forward_length").c_str(), shape.feed_forward);
    gguf_set_val_u32(out, (arch + ".attention.head_count").c_str(), shape.heads);
    gguf_set_val_u32(out, (arch + ".attention.head_count_kv").c_str(), shape.heads_kv);
    gguf_set_val_f32(out, (arch + ".attention.layer_norm_rms_epsilon").c_str(), shape.rms_eps);
}

// A shape with zero layers is valid and yields just the two tensors outside the blocks. The text
// generator uses this to find the cost of one layer, as the difference between one layer and none.
std::vector<TensorSpec> decoder_tensors(const DecoderShape &shape, int64_t n_vocab, ggml_type type)
{
    const int64_t embd = shape.embd;
    // Key and value heads are as wide as query heads but can be fewer. With embd 64, 4 heads and 2
    // key-value heads, a head is 16 wide, q_width is 64 and kv_width is 32.
    const int64_t q_width = int64_t(shape.head_dim()) * shape.heads;
    const int64_t kv_width = int64_t(shape.head_dim()) * shape.heads_kv;
    std::vector<TensorSpec> specs = {
        {"token_embd.weight", {embd, n_vocab}, type},
        {"output_norm.weight", {embd}, GGML_TYPE_F32, Fill::norm},
    };
    for (uint32_t i = 0; i < shape.layers; i++) {
        const std::string blk = "blk." + std::to_string(i) + ".";
        specs.push_back({blk + "attn_norm.weight", {embd}, GGML_TYPE_F32, Fill::norm});
        for (const auto &[name, width] : {std::pair{"attn_q", q_width}, std::pair{"attn_k", kv_width}, std::pair{"attn_v", kv_width}}) {
            // ggml puts the input width first, so this maps embd values to width values;
            // attn_output and ffn_down map back to embd.
            specs.push_back({blk + name + ".weight", {embd, width}, type});
            if (shape.qkv_bias) {
                specs.push_back({blk + name + ".bias", {width}, GGML_TYPE_F32, Fill::zero});
            }
        }
        specs.push_back({blk + "attn_output.weight", {q_width, embd}, type});
        specs.push_back({blk + "ffn_norm.weight", {embd}, GGML_TYPE_F32, Fill::norm});
        specs.push_back({blk + "ffn_gate.weight", {embd, shape.feed_forward}, type});
        specs.push_back({blk + "ffn_up.weight", {embd, shape.feed_forward}, type});
        specs.push_back({blk + "ffn_down.weight", {shape.feed_forward, embd}, type});
    }
    return specs;
}

size_t tensors_bytes(const std::vector<TensorSpec> &specs)
{
    size_t data_size = 0;
    for (const auto &s : specs) {
        int64_t rows = 1;
        for (size_t d = 1; d < s.shape.size(); d++) {
            rows *= s.shape[d];
        }
        // The first dimension is sized as a row and the others only multiply it. An F16 tensor of
        // 64 x 128 takes 128 bytes x 128 rows = 16384; a one-dimensional tensor counts as one row.
        data_size += ggml_row_size(s.type, s.shape[0]) * static_cast<size_t>(rows);
    }
    return data_size;
}

GgmlPtr add_random_tensors(gguf_context *out, const std::vector<TensorSpec> &specs, uint64_t seed)
{
    const size_t data_size = tensors_bytes(specs);
    // The pool holds each tensor's header as well as its data, and ggml pads the data to its
    // alignment, hence the extra room per spec. With too little of it, creating a tensor would
    // fail.
    ggml_init_params params = {
        /*mem_size =*/data_size + specs.size() * (ggml_tensor_overhead() + GGML_MEM_ALIGN),
        /*mem_buffer =*/nullptr,
        /*no_alloc =*/false,
    };
    GgmlPtr ctx(ggml_init(params));
    if (!ctx) {
        return nullptr;
    }
    std::vector<float> row;
    for (const auto &s : specs) {
        ggml_tensor *t = ggml_new_tensor(ctx.get(), s.type, static_cast<int>(s.shape.size()), s.shape.data());
        ggml_set_name(t, s.name.c_str());
        Rng rng{seed ^ fnv1a(s.name)};
        // A uniform value in [-a, a] has variance a²/3, so a = sqrt(3/ne0) gives 1/ne0. For ne0 =
        // 64, a is about 0.217 and the variance 1/64.
        const float scale = std::sqrt(3.0f / static_cast<float>(s.shape[0]));
        const int64_t rows = ggml_nrows(t);
        row.resize(static_cast<size_t>(s.shape[0]));
        for (int64_t r = 0; r < rows; r++) {
            for (auto &v : row) {
                switch (s.fill) {
                case Fill::weight:
                    v = scale * rng.uniform();
                    break;
                case Fill::norm:
                    v = 1.0f + 0.1f * rng.uniform();
                    break;
                case Fill::zero:
                    // Written out because ggml does not clear the memory of a new tensor.
                    v = 0.0f;
                    break;
                }
            }
            // Rows are contiguous in a fresh tensor, whatever its number of dimensions.
            char *dst = static_cast<char *>(t->data) + static_cast<size_t>(r) * t->nb[1];
            // Values are drawn as floats before this point, so one seed gives the same weights for
            // f16 and f32 apart from rounding. Types other than F16 are copied as raw floats;
            // adding another type needs a branch here.
            if (s.type == GGML_TYPE_F16) {
                ggml_fp32_to_fp16_row(row.data(), reinterpret_cast<ggml_fp16_t *>(dst), s.shape[0]);
            } else {
                std::memcpy(dst, row.data(), row.size() * sizeof(float));
            }
        }
        // gguf records where the tensor's data lies and does not copy it, which is why the ggml
        // context is returned to the caller.
        gguf_add_tensor(out, t);
    }
    return ctx;
}

std::optional<int64_t> copy_tokenizer(gguf_context *out, const std::string &vocab_path)
{
    GgufPtr vocab(gguf_init_from_file(vocab_path.c_str(), {/*no_alloc =*/true, /*ctx =*/nullptr}));
    if (!vocab) {
        std::fprintf(stderr, "make-test-model: cannot read GGUF %s\n", vocab_path.c_str());
        return std::nullopt;
    }
    const int64_t tokens_key = gguf_find_key(vocab.get(), "tokenizer.ggml.tokens");
    // A missing key gives a negative index, which must be ruled out before asking for its type;
    // the array length below in turn needs an array.
    if (tokens_key < 0 || gguf_get_kv_type(vocab.get(), tokens_key) != GGUF_TYPE_ARRAY) {
        std::fprintf(stderr, "make-test-model: %s has no tokenizer.ggml.tokens\n", vocab_path.c_str());
        return std::nullopt;
    }
    const auto n_vocab = static_cast<int64_t>(gguf_get_arr_n(vocab.get(), tokens_key));
    // Copy everything, then keep only the tokenizer: the vocabulary file's own architecture keys
    // would contradict the generator's hyper-parameters.
    GgufPtr copy(gguf_init_empty());
    gguf_set_kv(copy.get(), vocab.get());
    // Runs backwards because removing a key moves the later ones down: going forwards, the key
    // after a removed one would be skipped.
    for (int64_t i = gguf_get_n_kv(copy.get()) - 1; i >= 0; i--) {
        const std::string key = gguf_get_key(copy.get(), i);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (key.rfind("tokenizer.", 0) != 0) {
            gguf_remove_key(copy.get(), key.c_str());
        }
    }
    gguf_set_kv(out, copy.get());
    return n_vocab;
}

bool write_atomically(gguf_context *out, const std::string &path)
{
    const std::string tmp = path + ".tmp";
    if (!gguf_write_to_file(out, tmp.c_str(), /*only_meta =*/false)) {
        std::fprintf(stderr, "make-test-model: cannot write %s\n", tmp.c_str());
        std::remove(tmp.c_str());
        return false;
    }
    // With an error code the rename reports failure instead of throwing, so the temporary file can
    // still be removed.
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::fprintf(stderr, "make-test-model: cannot rename %s to %s: %s\n", tmp.c_str(), path.c_str(), ec.message().c_str());
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace testmodel
