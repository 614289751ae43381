// make-test-model: writes tiny random-weight GGUF models for tests and benchmarks, encrypted as
// the service serves model files when asked. Nothing is downloaded.
//
// usage: make-test-model <command> [options]; each command prints its own usage.

#include "TextModel.h"
#include "VisionModel.h"

#include <cstdio>
#include <cstring>

namespace
{

struct Command {
    const char *name;
    int (*run)(int argc, char **argv);
    const char *summary;
};

// A new generator adds one line here.
const Command kCommands[] = {
    {"text", testmodel::run_text_model, "a tiny llama text model with a real vocabulary"},
    {"vision", testmodel::run_vision_model, "a tiny Qwen2-VL-style model and vision projector"},
};

void usage(FILE *to)
{
    std::fprintf(to, "usage: make-test-model <command> [options]\ncommands:\n");
    for (const auto &command : kCommands) {
        std::fprintf(to, "  %-10s %s\n", command.name, command.summary);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    for (const auto &command : kCommands) {
        if (std::strcmp(argv[1], command.name) == 0) {
            return command.run(argc - 2, argv + 2);
        }
    }
    std::fprintf(stderr, "make-test-model: unknown command %s\n", argv[1]);
    usage(stderr);
    return 2;
}
