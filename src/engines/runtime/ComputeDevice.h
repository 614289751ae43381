#pragma once

#include "metrics/SystemMetrics.h"

#include <ggml-backend.h>

#include <QString>

#include <optional>

// Where the runtime puts a model. When llama.cpp's Vulkan backend offers a GPU, every layer of a
// model and its vision projector go to the first one; otherwise everything stays on the CPU
// backend. Vulkan devices that run on the processor (Mesa's lavapipe/llvmpipe) are never taken for
// a GPU: they are slower than the CPU backend. Tests may choose them to exercise the Vulkan path.
// Thread-safe.
class ComputeDevice
{
public:
    enum class Choice {
        // The first GPU, or the CPU without one (the default).
        Automatic,
        // The CPU backend even where there is a GPU (QUORVINEX_COMPUTE_DEVICE=cpu).
        Cpu,
        // The first Vulkan device that runs on the processor, for tests; see exposeSoftwareDevices().
        SoftwareVulkan,
    };

    // The choice that QUORVINEX_COMPUTE_DEVICE's value asks for ("cpu" or "auto", in any case;
    // unset is "auto"). Another value is warned about and taken as "auto".
    [[nodiscard]] static Choice parseChoice(const QByteArray &value);

    // Decides where models loaded from now on go; models already loaded stay where they are.
    static void setChoice(Choice choice);
    [[nodiscard]] static Choice choice();

    // The device a model loaded now goes to; null for the CPU backend.
    [[nodiscard]] static ggml_backend_dev_t current();
    // "CPU", or the device's name and description (for example "Vulkan0 (AMD Radeon RX 7600)").
    [[nodiscard]] static QString describe(ggml_backend_dev_t device);

    // For tests, before the runtime is first used: llama.cpp hides the Vulkan devices that run on
    // the processor; this shows them, and only them. False when there is none.
    static bool exposeSoftwareDevices();

    struct Memory {
        // This process's use of the device's memory, in bytes.
        qint64 used = 0;
        // What the process may use of it, in bytes; 0 when unknown.
        quint64 budget = 0;
    };
    // From Vulkan's memory-budget extension where the driver has it (as llama.cpp reads it for its
    // free-memory figure). Without it, the runtime's own count of what it put on the device over
    // the device's memory size.
    [[nodiscard]] static Memory memory(ggml_backend_dev_t device);

    // The GPU that models loaded now go to, for the GPU-memory gauge; none when they stay on the CPU.
    [[nodiscard]] static std::optional<SystemMetrics::GpuDevice> metricsDevice();
    // The same for a given device (null: none).
    [[nodiscard]] static std::optional<SystemMetrics::GpuDevice> metricsDevice(ggml_backend_dev_t device);
};
