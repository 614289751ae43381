/*
 * Picks the device a model is loaded onto and reports that device's memory. The choice is read
 * from the environment at first use, can be replaced later, and is turned into a device by walking
 * ggml's device list. What ggml does not tell comes from a second list, built once by asking
 * Vulkan directly and matched to ggml's devices by name. A null device stands for the CPU backend
 * throughout. Software devices must be exposed before the backend starts, since it reads the
 * variable then.
 */
#include "engines/runtime/ComputeDevice.h"

#include "engines/common/EnginesLog.h"
#include "engines/runtime/LlamaBackend.h"
#include "engines/runtime/RuntimeMemory.h"

// The Vulkan loader is opened at run time: a computer without it runs the models on the processor.
#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <QByteArray>

#include <atomic>
#include <cstring>
#include <vector>

#include <dlfcn.h>

namespace
{

// The few Vulkan calls the runtime makes of its own.
struct VulkanCalls {
    PFN_vkEnumeratePhysicalDevices enumeratePhysicalDevices = nullptr;
    PFN_vkGetPhysicalDeviceProperties getPhysicalDeviceProperties = nullptr;
    PFN_vkEnumerateDeviceExtensionProperties enumerateDeviceExtensionProperties = nullptr;
    // May stay null when the instance does not offer it; then no device is marked as having a
    // memory budget.
    PFN_vkGetPhysicalDeviceMemoryProperties2 getPhysicalDeviceMemoryProperties2 = nullptr;
};

// One Vulkan device as found at enumeration. Its position in the list matters too:
// exposeSoftwareDevices() passes it on as the device's index.
struct PhysicalDevice {
    VkPhysicalDevice handle = VK_NULL_HANDLE;
    // Kept exactly as the driver gives it, because physicalDevice() compares it with ggml's
    // description.
    QByteArray name;
    VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    // True only if the driver lists the extension and the call that reads it was found, so
    // memory() can use that call without checking it again.
    bool hasMemoryBudget = false;
};

// llama.cpp publishes neither whether a Vulkan device runs on the processor nor the budget and
// use behind its free-memory figure, so the runtime asks Vulkan itself, on an instance of its own.
// Both enumerate the same loader's devices in the same order.
// Set once physicalDevices() has found an instance; never unloaded, like llama.cpp's own.
VulkanCalls g_vulkan;

// Builds the list on the first call and returns the same one afterwards. A failure is kept as
// well: an empty list is not tried again. The vector is never freed, so pointers to its elements
// stay valid for the life of the process.
const std::vector<PhysicalDevice> &physicalDevices()
{
    static const std::vector<PhysicalDevice> *devices = [] {
        auto *found = new std::vector<PhysicalDevice>;
        void *loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!loader) {
            qCDebug(quorvinexEngines) << "No Vulkan loader: no GPU is described";
            return found;
        }
        const auto getInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(loader, "vkGetInstanceProcAddr"));
        // vkCreateInstance is looked up with a null handle because no instance exists yet; the
        // calls further down are looked up on the instance.
        const auto createInstance =
            getInstanceProcAddr ? reinterpret_cast<PFN_vkCreateInstance>(getInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance")) : nullptr;
        if (!createInstance) {
            qCDebug(quorvinexEngines) << "The Vulkan loader has no vkCreateInstance: no GPU is described";
            return found;
        }
        VkApplicationInfo application{};
        application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        application.pApplicationName = "quorvinex";
        // Vulkan 1.1 has vkGetPhysicalDeviceMemoryProperties2 in its core, so no instance
        // extension has to be enabled for it.
        application.apiVersion = VK_API_VERSION_1_1;
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pApplicationInfo = &application;
        // Kept for the life of the process, like llama.cpp's own instance; none without a driver.
        VkInstance instance = VK_NULL_HANDLE;
        if (const VkResult result = createInstance(&info, nullptr, &instance); result != VK_SUCCESS) {
            qCDebug(quorvinexEngines).nospace() << "No Vulkan instance (result " << result << "): no GPU is described";
            return found;
        }
        const auto call = [&](const char *name) {
            return getInstanceProcAddr(instance, name);
        };
        g_vulkan.enumeratePhysicalDevices = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(call("vkEnumeratePhysicalDevices"));
        g_vulkan.getPhysicalDeviceProperties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(call("vkGetPhysicalDeviceProperties"));
        g_vulkan.enumerateDeviceExtensionProperties =
            reinterpret_cast<PFN_vkEnumerateDeviceExtensionProperties>(call("vkEnumerateDeviceExtensionProperties"));
        g_vulkan.getPhysicalDeviceMemoryProperties2 =
            reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties2>(call("vkGetPhysicalDeviceMemoryProperties2"));
        // The memory call is left out of this test: without it devices can still be listed and
        // told apart, only their budget is unknown.
        if (!g_vulkan.enumeratePhysicalDevices || !g_vulkan.getPhysicalDeviceProperties || !g_vulkan.enumerateDeviceExtensionProperties) {
            qCDebug(quorvinexEngines) << "The Vulkan instance lacks the calls that list devices: no GPU is described";
            return found;
        }
        uint32_t count = 0;
        // The first call only asks for the number of devices; the second fills the array.
        g_vulkan.enumeratePhysicalDevices(instance, &count, nullptr);
        std::vector<VkPhysicalDevice> handles(count);
        // Errors are negative in Vulkan. VK_INCOMPLETE is positive, so a list cut short is still
        // used.
        if (count > 0 && g_vulkan.enumeratePhysicalDevices(instance, &count, handles.data()) < VK_SUCCESS)
            count = 0;
        // The second call may have written fewer handles than the first announced; the rest must
        // not be queried.
        handles.resize(count);
        for (VkPhysicalDevice handle : handles) {
            VkPhysicalDeviceProperties properties{};
            g_vulkan.getPhysicalDeviceProperties(handle, &properties);
            uint32_t extensionCount = 0;
            g_vulkan.enumerateDeviceExtensionProperties(handle, nullptr, &extensionCount, nullptr);
            std::vector<VkExtensionProperties> extensions(extensionCount);
            g_vulkan.enumerateDeviceExtensionProperties(handle, nullptr, &extensionCount, extensions.data());
            bool budget = false;
            for (uint32_t i = 0; i < extensionCount && g_vulkan.getPhysicalDeviceMemoryProperties2; ++i)
                budget = budget || std::strcmp(extensions[i].extensionName, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME) == 0;
            found->push_back({handle, QByteArray(properties.deviceName), properties.deviceType, budget});
        }
        return found;
    }();
    return *devices;
}

bool isVulkan(ggml_backend_dev_t device)
{
    ggml_backend_reg_t registry = ggml_backend_dev_backend_reg(device);
    return registry && std::strcmp(ggml_backend_reg_name(registry), "Vulkan") == 0;
}

// llama.cpp describes a Vulkan device by the driver's device name.
const PhysicalDevice *physicalDevice(ggml_backend_dev_t device)
{
    // Non-Vulkan devices are turned away before physicalDevices() is called, so they never cause a
    // Vulkan instance to be created.
    if (!device || !isVulkan(device))
        return nullptr;
    const char *description = ggml_backend_dev_description(device);
    for (const PhysicalDevice &candidate : physicalDevices()) {
        if (candidate.name == description)
            return &candidate;
    }
    return nullptr;
}

// A device that is not found in Vulkan's list counts as not running on the processor, so a GPU of
// another backend still qualifies as a GPU.
bool runsOnProcessor(ggml_backend_dev_t device)
{
    const PhysicalDevice *physical = physicalDevice(device);
    return physical && physical->type == VK_PHYSICAL_DEVICE_TYPE_CPU;
}

// The environment variable is parsed once, at the first read or write of the choice, so a value
// that is not understood is warned about once here, and later changes to the variable have no
// effect.
std::atomic<ComputeDevice::Choice> &choiceSetting()
{
    static std::atomic<ComputeDevice::Choice> choice{ComputeDevice::parseChoice(qgetenv("QUORVINEX_COMPUTE_DEVICE"))};
    return choice;
}

// Returns the first GPU, integrated or not, whose kind matches: software devices only when wanted,
// real ones only when not. Null if there is none, which callers take as the CPU backend. The
// backend is initialized first, before its devices are counted.
ggml_backend_dev_t firstDevice(bool softwareWanted)
{
    LlamaBackend::ensureInitialized();
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t device = ggml_backend_dev_get(i);
        const auto type = ggml_backend_dev_type(device);
        if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU)
            continue;
        if (runsOnProcessor(device) == softwareWanted)
            return device;
    }
    return nullptr;
}

} // namespace

// Spaces and case are ignored, so " CPU " gives Cpu, while "gpu" is warned about and gives
// Automatic. SoftwareVulkan cannot be reached from here, only through setChoice().
ComputeDevice::Choice ComputeDevice::parseChoice(const QByteArray &value)
{
    const QByteArray word = value.trimmed().toLower();
    if (word == "cpu")
        return Choice::Cpu;
    if (!word.isEmpty() && word != "auto")
        qCWarning(quorvinexEngines).noquote()
            << QStringLiteral(
                   "QUORVINEX_COMPUTE_DEVICE=\"%1\" is not understood; use \"cpu\" to keep the models on the "
                   "processor or \"auto\" to use the GPU when there is one. Using the GPU when there is one.")
                   .arg(QString::fromLocal8Bit(value.trimmed()));
    return Choice::Automatic;
}

void ComputeDevice::setChoice(Choice choice)
{
    choiceSetting().store(choice);
}

ComputeDevice::Choice ComputeDevice::choice()
{
    return choiceSetting().load();
}

// Looks the device up anew on each call, so a changed choice takes effect at the next one.
ggml_backend_dev_t ComputeDevice::current()
{
    switch (choice()) {
    case Choice::Cpu:
        return nullptr;
    case Choice::SoftwareVulkan:
        return firstDevice(true);
    case Choice::Automatic:
        break;
    }
    return firstDevice(false);
}

QString ComputeDevice::describe(ggml_backend_dev_t device)
{
    if (!device)
        return QStringLiteral("CPU");
    return QStringLiteral("%1 (%2)").arg(QString::fromUtf8(ggml_backend_dev_name(device)),
                                         QString::fromUtf8(ggml_backend_dev_description(device)));
}

// With a GPU at index 0 and software devices at 1 and 2, the variable becomes "1,2". When there
// are none it is left untouched. This does not alter the choice: SoftwareVulkan still has to be
// set, as Automatic skips these devices.
bool ComputeDevice::exposeSoftwareDevices()
{
    QByteArrayList indexes;
    const std::vector<PhysicalDevice> &devices = physicalDevices();
    for (size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].type == VK_PHYSICAL_DEVICE_TYPE_CPU)
            indexes.append(QByteArray::number(qulonglong(i)));
    }
    if (indexes.isEmpty())
        return false;
    // Read by llama.cpp's Vulkan backend when it first starts.
    qputenv("GGML_VK_VISIBLE_DEVICES", indexes.join(','));
    return true;
}

// A null device gives zero for both figures.
ComputeDevice::Memory ComputeDevice::memory(ggml_backend_dev_t device)
{
    Memory memory;
    if (!device)
        return memory;
    const PhysicalDevice *physical = physicalDevice(device);
    if (physical && physical->hasMemoryBudget) {
        VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{};
        budget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
        VkPhysicalDeviceMemoryProperties2 properties{};
        properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
        // Chains the budget structure to the query, so that one call fills in both the heaps and
        // their usage and budget, under the same heap indexes.
        properties.pNext = &budget;
        g_vulkan.getPhysicalDeviceMemoryProperties2(physical->handle, &properties);
        // The heaps llama.cpp counts: the device's own, or all of them on a GPU that shares the
        // computer's memory.
        const bool shared = physical->type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
        for (uint32_t i = 0; i < properties.memoryProperties.memoryHeapCount; ++i) {
            // With a device-local heap budgeted at 8 GB and another at 16 GB, a discrete GPU
            // reports 8 GB and an integrated one 24 GB.
            if (shared || (properties.memoryProperties.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) {
                memory.used += qint64(budget.heapUsage[i]);
                memory.budget += budget.heapBudget[i];
            }
        }
        return memory;
    }
    // Without the extension llama.cpp's figures are the heaps' sizes, free and total alike.
    size_t free = 0;
    size_t total = 0;
    ggml_backend_dev_memory(device, &free, &total);
    // With free equal to total, subtracting them would show no use at all, so the runtime's own
    // count is taken instead.
    memory.used = RuntimeMemory::deviceMemory(device);
    memory.budget = total;
    return memory;
}

// Settles on the device at the time of the call; a later setChoice() does not move a gauge already
// handed out.
std::optional<SystemMetrics::GpuDevice> ComputeDevice::metricsDevice()
{
    return metricsDevice(current());
}

std::optional<SystemMetrics::GpuDevice> ComputeDevice::metricsDevice(ggml_backend_dev_t device)
{
    if (!device)
        return std::nullopt;
    // Both functions query the memory again each time they are called, so the gauge follows
    // current use and a budget that changes.
    return SystemMetrics::GpuDevice{[device] {
                                        return memory(device).used;
                                    },
                                    [device] {
                                        return memory(device).budget;
                                    }};
}
