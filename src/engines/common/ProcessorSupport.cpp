/*
 * Decides whether on-device models can run here: a forced answer wins, then the machine name must
 * pass, and only then is the backend initialized and asked for a CPU device.
 */
#include "engines/common/ProcessorSupport.h"

#include "engines/runtime/LlamaBackend.h"

#include <ggml-backend.h>

#include <sys/utsname.h>

#include <atomic>

namespace
{

// -1: no override; 0 or 1: the forced answer.
std::atomic<int> g_override{-1};

} // namespace

QString ProcessorSupport::machine()
{
    utsname info{};
    // On failure the name is empty, which isSupportedMachine() refuses.
    if (uname(&info) != 0)
        return {};
    return QString::fromLatin1(info.machine);
}

bool ProcessorSupport::isSupportedMachine(const QString &machine)
{
    // Only arm64 matches as a prefix, so "arm64e" passes but "x86_64h" does not.
    return machine == QLatin1String("x86_64") || machine == QLatin1String("aarch64") || machine.startsWith(QLatin1String("arm64"));
}

bool ProcessorSupport::supportsOnDeviceModels()
{
    const int forced = g_override.load();
    if (forced >= 0)
        return forced == 1;
    if (!isSupportedMachine(machine()))
        return false;
    // A CPU backend is registered only where its code runs on this processor.
    LlamaBackend::ensureInitialized();
    return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) != nullptr;
}

void ProcessorSupport::setOverride(std::optional<bool> answer)
{
    g_override.store(answer ? (*answer ? 1 : 0) : -1);
}
