// A tiny Qwen2-VL-style vision-language model as two GGUF files with deterministic random
// weights: the language model (architecture "qwen2vl", M-RoPE) and its vision projector (a
// "clip" file with the "qwen2vl_merger" projector). llama.cpp's mtmd loads the pair, turns an
// image of any size into one token per 28x28 pixels and feeds them to the language model, so
// tests exercise the real image path: dynamic resolution, the image markers, the chat template
// and M-RoPE positions. The output is meaningless text.
//
// Qwen2-VL because its projector is the simplest that takes a pixel budget: the image keeps its
// aspect ratio and is sized to a multiple of 28 pixels between a minimum and a maximum area, with
// no tiling, no window attention and no learned position table.
//
// The tokenizer is llama.cpp's Qwen2 vocabulary with Qwen2-VL's vision tokens in place of its
// padding entries (at Qwen2-VL's ids), and Qwen2-VL's chat template.

#include "VisionModel.h"

#include "EncryptModel.h"
#include "TestModelCommon.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace testmodel
{
namespace
{

// Language model: as small as llama.cpp accepts for a real multi-layer, grouped-query model.
constexpr DecoderShape kDecoder = {
    /*architecture =*/"qwen2vl",
    /*layers =*/2,
    /*embd =*/64,
    /*heads =*/4,
    /*heads_kv =*/2,
    /*feed_forward =*/128,
    /*rms_eps =*/1e-6f,
    /*qkv_bias =*/true,
};
// Room for a prompt with a large image (1,280 image tokens at the relay's default budget) and a
// long answer.
constexpr uint32_t kDefaultContext = 4096;
constexpr float kRopeFreqBase = 1000000.0f;
// Qwen2-VL splits a head's rotary pairs between time, height and width as 16:24:24 (head size
// 128); the same split of the 8 pairs of a head of 16.
constexpr int32_t kRopeSections[4] = {2, 3, 3, 0};

// Vision encoder: Qwen2-VL's geometry (14-pixel patches merged 2x2), tiny widths. The head size
// must split into four M-RoPE sections.
constexpr uint32_t kVisionLayers = 2;
constexpr uint32_t kVisionEmbd = 32;
constexpr uint32_t kVisionHeads = 2;
constexpr uint32_t kVisionFeedForward = 64;
constexpr uint32_t kPatchSize = 14;
constexpr uint32_t kMergeSize = 2;
// Nominal: the projector takes any multiple of 28 pixels.
constexpr uint32_t kImageSize = 560;
constexpr float kVisionEps = 1e-6f;
// OpenAI CLIP's normalisation, which Qwen2-VL's preprocessor uses.
constexpr float kImageMean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
constexpr float kImageStd[3] = {0.26862954f, 0.26130258f, 0.27577711f};

// Qwen2-VL's added tokens after "<|im_end|>", in id order (151646 on).
constexpr const char *kVisionTokens[] = {
    "<|object_ref_start|>",
    "<|object_ref_end|>",
    "<|box_start|>",
    "<|box_end|>",
    "<|quad_start|>",
    "<|quad_end|>",
    "<|vision_start|>",
    "<|vision_end|>",
    "<|vision_pad|>",
    "<|image_pad|>",
    "<|video_pad|>",
};
// llama_token_type's LLAMA_TOKEN_TYPE_CONTROL: one token when special tokens are parsed.
constexpr int32_t kTokenTypeControl = 3;

// Qwen2-VL-Instruct's chat template.
constexpr const char *kChatTemplate =
    "{% set image_count = namespace(value=0) %}{% set video_count = namespace(value=0) %}"
    "{% for message in messages %}{% if loop.first and message['role'] != 'system' %}"
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n{% endif %}"
    "<|im_start|>{{ message['role'] }}\n"
    "{% if message['content'] is string %}{{ message['content'] }}<|im_end|>\n"
    "{% else %}{% for content in message['content'] %}"
    "{% if content['type'] == 'image' or 'image' in content or 'image_url' in content %}"
    "{% set image_count.value = image_count.value + 1 %}"
    "{% if add_vision_id %}Picture {{ image_count.value }}: {% endif %}"
    "<|vision_start|><|image_pad|><|vision_end|>"
    "{% elif content['type'] == 'video' or 'video' in content %}"
    "{% set video_count.value = video_count.value + 1 %}"
    "{% if add_vision_id %}Video {{ video_count.value }}: {% endif %}"
    "<|vision_start|><|video_pad|><|vision_end|>"
    "{% elif 'text' in content %}{{ content['text'] }}{% endif %}{% endfor %}<|im_end|>\n"
    "{% endif %}{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

void usage()
{
    std::fprintf(stderr,
                 "usage: make-test-model vision --vocab <ggml-vocab-qwen2.gguf> --out <model.gguf> --projector <mmproj.gguf>\n"
                 "           [--seed N] [--type f16|f32] [--context N] [--encrypt-to DIR --key BASE64 [--label-prefix vision]]\n");
}

// Puts the vision tokens over the padding entries that follow "<|im_end|>" and sets the chat
// template. False (with a message) when the vocabulary is not laid out like Qwen2's.
bool add_vision_tokens(gguf_context *out)
{
    const int64_t tokens_key = gguf_find_key(out, "tokenizer.ggml.tokens");
    const int64_t types_key = gguf_find_key(out, "tokenizer.ggml.token_type");
    if (tokens_key < 0 || gguf_get_arr_type(out, tokens_key) != GGUF_TYPE_STRING || types_key < 0
        || gguf_get_arr_type(out, types_key) != GGUF_TYPE_INT32) {
        std::fprintf(stderr, "make-test-model vision: the vocabulary has no token types\n");
        return false;
    }
    const size_t n_tokens = gguf_get_arr_n(out, tokens_key);
    // Copies: the arrays are replaced below.
    std::vector<std::string> tokens;
    tokens.reserve(n_tokens);
    for (size_t i = 0; i < n_tokens; i++) {
        tokens.emplace_back(gguf_get_arr_str(out, tokens_key, i));
    }
    const auto *types = static_cast<const int32_t *>(gguf_get_arr_data(out, types_key));
    std::vector<int32_t> token_types(types, types + n_tokens);

    size_t first = 0;
    while (first < n_tokens && tokens[first] != "<|im_end|>") {
        first++;
    }
    first++;
    if (first + std::size(kVisionTokens) > n_tokens) {
        std::fprintf(stderr, "make-test-model vision: expected a Qwen2 vocabulary (\"<|im_end|>\" with room after it)\n");
        return false;
    }
    for (size_t i = 0; i < std::size(kVisionTokens); i++) {
        if (tokens[first + i].rfind("[PAD", 0) != 0) {
            std::fprintf(stderr, "make-test-model vision: token %zu is %s, not a padding entry\n", first + i, tokens[first + i].c_str());
            return false;
        }
        tokens[first + i] = kVisionTokens[i];
        token_types[first + i] = kTokenTypeControl;
    }
    std::vector<const char *> texts;
    texts.reserve(tokens.size());
    for (const auto &token : tokens) {
        texts.push_back(token.c_str());
    }
    gguf_set_arr_str(out, "tokenizer.ggml.tokens", texts.data(), texts.size());
    gguf_set_arr_data(out, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, token_types.data(), token_types.size());
    gguf_set_val_str(out, "tokenizer.chat_template", kChatTemplate);
    return true;
}

std::vector<TensorSpec> vision_tensors(ggml_type type)
{
    constexpr int64_t merged = int64_t(kVisionEmbd) * kMergeSize * kMergeSize;
    // Qwen2-VL's patch embedding is a 3D convolution over two frames, stored as two 2D kernels.
    std::vector<TensorSpec> specs = {
        {"v.patch_embd.weight", {kPatchSize, kPatchSize, 3, kVisionEmbd}, type},
        {"v.patch_embd.weight.1", {kPatchSize, kPatchSize, 3, kVisionEmbd}, type},
    };
    for (uint32_t i = 0; i < kVisionLayers; i++) {
        const std::string blk = "v.blk." + std::to_string(i) + ".";
        for (const char *norm : {"ln1", "ln2"}) {
            specs.push_back({blk + norm + ".weight", {kVisionEmbd}, GGML_TYPE_F32, Fill::norm});
            specs.push_back({blk + norm + ".bias", {kVisionEmbd}, GGML_TYPE_F32, Fill::zero});
        }
        for (const char *projection : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
            specs.push_back({blk + projection + ".weight", {kVisionEmbd, kVisionEmbd}, type});
            specs.push_back({blk + projection + ".bias", {kVisionEmbd}, GGML_TYPE_F32, Fill::zero});
        }
        specs.push_back({blk + "ffn_up.weight", {kVisionEmbd, kVisionFeedForward}, type});
        specs.push_back({blk + "ffn_up.bias", {kVisionFeedForward}, GGML_TYPE_F32, Fill::zero});
        specs.push_back({blk + "ffn_down.weight", {kVisionFeedForward, kVisionEmbd}, type});
        specs.push_back({blk + "ffn_down.bias", {kVisionEmbd}, GGML_TYPE_F32, Fill::zero});
    }
    // The merger: a layer norm, then an MLP from four merged patches to the language model's width.
    specs.push_back({"v.post_ln.weight", {kVisionEmbd}, GGML_TYPE_F32, Fill::norm});
    specs.push_back({"v.post_ln.bias", {kVisionEmbd}, GGML_TYPE_F32, Fill::zero});
    specs.push_back({"mm.0.weight", {merged, merged}, type});
    specs.push_back({"mm.0.bias", {merged}, GGML_TYPE_F32, Fill::zero});
    specs.push_back({"mm.2.weight", {merged, kDecoder.embd}, type});
    specs.push_back({"mm.2.bias", {kDecoder.embd}, GGML_TYPE_F32, Fill::zero});
    return specs;
}

} // namespace

int run_vision_model(int argc, char **argv)
{
    const auto args =
        parse_arguments("vision",
                        argc,
                        argv,
                        {"--vocab", "--out", "--projector", "--seed", "--type", "--context", "--encrypt-to", "--key", "--label-prefix"});
    if (!args || !args->count("--vocab") || !args->count("--out") || !args->count("--projector")) {
        usage();
        return 2;
    }
    const auto options = model_options("vision", *args, kDefaultContext, usage);
    if (!options) {
        return 2;
    }
    const ggml_type type = options->type;
    const std::string model_path = args->at("--out");
    const std::string projector_path = args->at("--projector");
    const uint32_t file_type = options->file_type;

    GgufPtr model(gguf_init_empty());
    const auto n_vocab = copy_tokenizer(model.get(), args->at("--vocab"));
    if (!n_vocab || !add_vision_tokens(model.get())) {
        return 1;
    }
    gguf_set_val_str(model.get(), "general.architecture", "qwen2vl");
    gguf_set_val_str(model.get(), "general.name", "tiny random qwen2vl (test model)");
    gguf_set_val_u32(model.get(), "general.file_type", file_type);
    add_decoder_metadata(model.get(), kDecoder, options->context);
    gguf_set_val_f32(model.get(), "qwen2vl.rope.freq_base", kRopeFreqBase);
    gguf_set_arr_data(model.get(), "qwen2vl.rope.dimension_sections", GGUF_TYPE_INT32, kRopeSections, std::size(kRopeSections));
    const auto language_specs = decoder_tensors(kDecoder, *n_vocab, type);
    const GgmlPtr language_data = add_random_tensors(model.get(), language_specs, options->seed);

    GgufPtr projector(gguf_init_empty());
    gguf_set_val_str(projector.get(), "general.architecture", "clip");
    gguf_set_val_str(projector.get(), "general.name", "tiny random qwen2vl projector (test model)");
    gguf_set_val_u32(projector.get(), "general.file_type", file_type);
    gguf_set_val_bool(projector.get(), "clip.has_vision_encoder", true);
    gguf_set_val_str(projector.get(), "clip.projector_type", "qwen2vl_merger");
    gguf_set_val_u32(projector.get(), "clip.vision.embedding_length", kVisionEmbd);
    gguf_set_val_u32(projector.get(), "clip.vision.feed_forward_length", kVisionFeedForward);
    gguf_set_val_u32(projector.get(), "clip.vision.block_count", kVisionLayers);
    gguf_set_val_u32(projector.get(), "clip.vision.attention.head_count", kVisionHeads);
    gguf_set_val_f32(projector.get(), "clip.vision.attention.layer_norm_epsilon", kVisionEps);
    gguf_set_val_u32(projector.get(), "clip.vision.projection_dim", kDecoder.embd);
    gguf_set_val_u32(projector.get(), "clip.vision.image_size", kImageSize);
    gguf_set_val_u32(projector.get(), "clip.vision.patch_size", kPatchSize);
    gguf_set_val_u32(projector.get(), "clip.vision.spatial_merge_size", kMergeSize);
    gguf_set_arr_data(projector.get(), "clip.vision.image_mean", GGUF_TYPE_FLOAT32, kImageMean, 3);
    gguf_set_arr_data(projector.get(), "clip.vision.image_std", GGUF_TYPE_FLOAT32, kImageStd, 3);
    const auto vision_specs = vision_tensors(type);
    const GgmlPtr vision_data = add_random_tensors(projector.get(), vision_specs, options->seed);
    if (!language_data || !vision_data) {
        std::fprintf(stderr, "make-test-model vision: out of memory\n");
        return 1;
    }

    if (!write_atomically(model.get(), model_path) || !write_atomically(projector.get(), projector_path)) {
        return 1;
    }
    std::printf("%s: qwen2vl, %u layers, n_embd %u, n_vocab %lld, context %llu, %s, %zu tensors\n",
                model_path.c_str(),
                kDecoder.layers,
                kDecoder.embd,
                static_cast<long long>(*n_vocab),
                static_cast<unsigned long long>(options->context),
                ggml_type_name(type),
                language_specs.size());
    std::printf("%s: clip qwen2vl_merger, %u layers, n_embd %u, patch %u, merge %u, %zu tensors\n",
                projector_path.c_str(),
                kVisionLayers,
                kVisionEmbd,
                kPatchSize,
                kMergeSize,
                vision_specs.size());

    if (options->encrypt) {
        const std::string prefix = args->count("--label-prefix") ? args->at("--label-prefix") : "vision";
        for (const std::string &path : {model_path, projector_path}) {
            if (!encrypt_into(path, args->at("--encrypt-to"), args->at("--key"), prefix)) {
                return 1;
            }
        }
    }
    return 0;
}

} // namespace testmodel
