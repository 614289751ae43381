// Pieces shared by the generators of make-test-model: argument parsing, a portable random
// stream, random tensors and atomic GGUF writing. Each generator (text, and others beside it)
// describes its tensors and metadata and leaves the rest to these.
#pragma once

#include "ggml.h"
#include "gguf.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testmodel
{

// "--name value" pairs; only the names in `allowed` are accepted, each at most once.
using Arguments = std::map<std::string, std::string>;
std::optional<Arguments> parse_arguments(const char *command, int argc, char **argv, const std::vector<std::string> &allowed);
// Integer option, `fallback` when absent; none (with a message) when malformed.
std::optional<uint64_t> unsigned_option(const char *command, const Arguments &args, const std::string &name, uint64_t fallback);

// The options every model generator takes besides its files: --seed, --type, --context and the
// --encrypt-to/--key pair.
struct ModelOptions {
    uint64_t seed;
    uint64_t context;
    ggml_type type;
    // general.file_type of the type (llama.h's LLAMA_FTYPE_ALL_F32 / LLAMA_FTYPE_MOSTLY_F16).
    uint32_t file_type;
    bool encrypt;
};
// Reads them from `args`; none when one is malformed, after `usage` for a malformed number and
// after a message of its own for the rest.
std::optional<ModelOptions> model_options(const char *command, const Arguments &args, uint64_t default_context, void (*usage)());

// splitmix64: tiny and fully specified, unlike std:: distributions whose output differs between
// standard libraries; the same seed must give the same file everywhere.
struct Rng {
    uint64_t state;
    uint64_t next();
    // uniform in [-1, 1)
    float uniform();
};

uint64_t fnv1a(std::string_view s);

struct GgufDeleter {
    void operator()(gguf_context *c) const
    {
        gguf_free(c);
    }
};
struct GgmlDeleter {
    void operator()(ggml_context *c) const
    {
        ggml_free(c);
    }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufDeleter>;
using GgmlPtr = std::unique_ptr<ggml_context, GgmlDeleter>;

enum class Fill {
    weight, // uniform with variance 1/ne0, which keeps activations in range through the layers
    norm, // 1 +- 0.1, as a trained norm weight looks
    zero, // biases
};

struct TensorSpec {
    std::string name;
    std::vector<int64_t> shape; // ne0 first, 1 to 4 dimensions
    ggml_type type;
    Fill fill = Fill::weight;
};

// The language model of a generator: a llama-style decoder with grouped-query attention and no
// output projection (llama.cpp then ties it to token_embd, which halves the file: the embedding
// dominates its size).
struct DecoderShape {
    const char *architecture; // "llama", "qwen2vl": also the prefix of its metadata keys
    uint32_t layers;
    uint32_t embd;
    uint32_t heads;
    uint32_t heads_kv;
    uint32_t feed_forward;
    float rms_eps;
    bool qkv_bias; // biases on the query, key and value projections, as Qwen2 has them
    constexpr uint32_t head_dim() const
    {
        return embd / heads;
    }
};

// The decoder's size keys, "<architecture>.context_length" to its norm epsilon.
void add_decoder_metadata(gguf_context *out, const DecoderShape &shape, uint64_t context);

// token_embd, output_norm and every block's tensors. Norm weights stay F32 as in converted models.
std::vector<TensorSpec> decoder_tensors(const DecoderShape &shape, int64_t n_vocab, ggml_type type);

// The bytes of tensor data the specs take in a GGUF.
size_t tensors_bytes(const std::vector<TensorSpec> &specs);

// Creates the tensors in a ggml context of exactly the right size, fills each from its own random
// stream (seed ^ fnv1a(name), so values do not depend on the other tensors) and adds them to
// `out`. The context must outlive the write.
GgmlPtr add_random_tensors(gguf_context *out, const std::vector<TensorSpec> &specs, uint64_t seed);

// Copies every "tokenizer.*" key of a vocabulary GGUF into `out`; returns the number of tokens,
// or none (with a message) when the file has no vocabulary.
std::optional<int64_t> copy_tokenizer(gguf_context *out, const std::string &vocab_path);

// Writes beside the target and renames, so a reader never sees a half-written model.
bool write_atomically(gguf_context *out, const std::string &path);

} // namespace testmodel
