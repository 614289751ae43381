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

namespace testmodel {

// "--name value" pairs; only the names in `allowed` are accepted, each at most once.
using Arguments = std::map<std::string, std::string>;
std::optional<Arguments> parse_arguments(const char * command, int argc, char ** argv, const std::vector<std::string> & allowed);
// Integer option, `fallback` when absent; none (with a message) when malformed.
std::optional<uint64_t> unsigned_option(const char * command, const Arguments & args, const std::string & name, uint64_t fallback);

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
    void operator()(gguf_context * c) const { gguf_free(c); }
};
struct GgmlDeleter {
    void operator()(ggml_context * c) const { ggml_free(c); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufDeleter>;
using GgmlPtr = std::unique_ptr<ggml_context, GgmlDeleter>;

enum class Fill {
    weight, // uniform with variance 1/ne0, which keeps activations in range through the layers
    norm,   // 1 +- 0.1, as a trained norm weight looks
    zero,   // biases
};

struct TensorSpec {
    std::string name;
    std::vector<int64_t> shape; // ne0 first, 1 to 4 dimensions
    ggml_type type;
    Fill fill = Fill::weight;
};

// Creates the tensors in a ggml context of exactly the right size, fills each from its own random
// stream (seed ^ fnv1a(name), so values do not depend on the other tensors) and adds them to
// `out`. The context must outlive the write.
GgmlPtr add_random_tensors(gguf_context * out, const std::vector<TensorSpec> & specs, uint64_t seed);

// Copies every "tokenizer.*" key of a vocabulary GGUF into `out`; returns the number of tokens,
// or none (with a message) when the file has no vocabulary.
std::optional<int64_t> copy_tokenizer(gguf_context * out, const std::string & vocab_path);

// Writes beside the target and renames, so a reader never sees a half-written model.
bool write_atomically(gguf_context * out, const std::string & path);

} // namespace testmodel
