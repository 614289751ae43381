#pragma once

#include <QString>

#include <optional>

// Whether this computer's processor can run the on-device models: the one test that both engines
// (before any file is touched) and the models badge make. True where llama.cpp's CPU backend runs
// on this processor (x86-64 and 64-bit ARM) and is present in the build. Thread-safe.
class ProcessorSupport
{
public:
    [[nodiscard]] static bool supportsOnDeviceModels();

    // The hardware identifier of this machine (uname's machine field, for example "x86_64").
    [[nodiscard]] static QString machine();
    // Whether a hardware identifier names a processor the runtime's CPU backend runs on.
    [[nodiscard]] static bool isSupportedMachine(const QString &machine);

    // For tests: forces the answer of supportsOnDeviceModels(); none goes back to the real test.
    static void setOverride(std::optional<bool> answer);
};
