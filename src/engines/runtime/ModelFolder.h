#pragma once

#include <QString>

// The GGUF files (recognised by their magic) of one model in a folder: the language model and, for a vision-language model,
// its vision projector (the GGUF whose architecture is "clip").
struct ModelFolder {
    QString languageModelPath;
    QString projectorPath; // empty when the folder has none

    // Throws ModelRuntimeError when the folder cannot be listed or holds no language model GGUF.
    [[nodiscard]] static ModelFolder scan(const QString &directory);
};
