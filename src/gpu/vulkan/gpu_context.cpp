/*
 * Brings up Vulkan for compute work: an instance, the validation layer on request, one physical
 * device, and a logical device with one compute queue. create_gpu_device fills a VulkanHandles
 * step by step, and its destructor releases what was made when a step returns early. gpu_context()
 * runs that once per process and hands the same pointer to its callers, null if it failed. Layer
 * messages go to on_debug_message, which counts the validation ones and passes them to the
 * thread's open ErrorScope or to the log.
 */
#include "zelvio/gpu/vulkan/gpu_context.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "error_scope.h"
#include "zelvio/core/log.h"

namespace zv::gpu {
namespace {

constexpr const char* kTarget = "zelvio_lib::gpu::gpu_context";
constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

// Atomic because the callback can run on several threads at once.
std::atomic<std::uint64_t> g_validation_messages{0};

// Only validation messages of warning or error severity get past the filter. An error lands in the
// ErrorScope open on the current thread; a warning, or an error with no scope open, is logged.
// Both are counted, so validation_message_count includes captured errors.
VKAPI_ATTR VkBool32 VKAPI_CALL on_debug_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                VkDebugUtilsMessageTypeFlagsEXT types,
                                                const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                void*) {
  const bool problem = severity & (VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                   VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT);
  if (!problem || !(types & VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT)) return VK_FALSE;
  g_validation_messages.fetch_add(1);
  std::string text = data && data->pMessage ? data->pMessage : "";
  if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT &&
      detail::ErrorScope::capture_validation(text))
    return VK_FALSE;
  ZV_ERROR(kTarget, "[GPU] Erreur non capturée: {}", text);
  // VK_FALSE lets the Vulkan call that raised the message go on; VK_TRUE would ask the layer to
  // abort it.
  return VK_FALSE;
}

bool validation_wanted() {
  const char* v = std::getenv("ZELVIO_VK_VALIDATION");
  // Only the exact text "1" turns validation on; "true" or an unset variable leaves it off.
  return v && std::strcmp(v, "1") == 0;
}

bool layer_present(const char* name) {
  // The first call gives the count and the second fills the list. With no layers installed n stays
  // 0, and the search over an empty list gives false.
  std::uint32_t n = 0;
  vkEnumerateInstanceLayerProperties(&n, nullptr);
  std::vector<VkLayerProperties> layers(n);
  vkEnumerateInstanceLayerProperties(&n, layers.data());
  return std::any_of(layers.begin(), layers.end(), [&](const VkLayerProperties& l) {
    return std::strcmp(l.layerName, name) == 0;
  });
}

DeviceType to_device_type(VkPhysicalDeviceType t) {
  switch (t) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return DeviceType::IntegratedGpu;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return DeviceType::DiscreteGpu;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return DeviceType::VirtualGpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return DeviceType::Cpu;
    default:
      return DeviceType::Other;
  }
}

// Higher is preferred: a real GPU first, the software device when nothing else exists.
int preference(VkPhysicalDeviceType t) {
  // Scores start at 1 so that every type beats the initial `best` of 0 in create_gpu_device.
  switch (t) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return 5;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return 4;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return 3;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return 2;
    default:
      return 1;
  }
}

// Gives the lowest index of a family with compute support, which may support graphics too; empty
// when the device has none.
std::optional<std::uint32_t> compute_queue_family(VkPhysicalDevice pd) {
  std::uint32_t n = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(pd, &n, nullptr);
  std::vector<VkQueueFamilyProperties> families(n);
  vkGetPhysicalDeviceQueueFamilyProperties(pd, &n, families.data());
  for (std::uint32_t i = 0; i < n; ++i)
    if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) return i;
  return std::nullopt;
}

}  // namespace

const char* device_type_name(DeviceType t) {
  switch (t) {
    case DeviceType::IntegratedGpu:
      return "IntegratedGpu";
    case DeviceType::DiscreteGpu:
      return "DiscreteGpu";
    case DeviceType::VirtualGpu:
      return "VirtualGpu";
    case DeviceType::Cpu:
      return "Cpu";
    case DeviceType::Other:
      break;
  }
  return "Other";
}

const char* backend_name(Backend) { return "Vulkan"; }

// Lowers two limits to what the device has; the rest keep the GpuLimits defaults. A device
// allowing 32768 texels per side is held to 16384, one allowing 8192 keeps 8192.
GpuLimits requested_limits(const VkPhysicalDeviceLimits& p) {
  GpuLimits l;
  l.max_texture_dimension_2d = std::min<std::uint32_t>(p.maxImageDimension2D, 16384);
  l.max_storage_buffer_binding_size =
      std::min<std::uint64_t>(p.maxStorageBufferRange, 536870912ull);
  return l;
}

// Compares the device with the default GpuLimits and returns the name of the first row that falls
// short, or an empty string when all are met. 2D texture size and storage buffer range have no
// row, since requested_limits adapts those to the device.
std::string missing_limit(const VkPhysicalDeviceLimits& p) {
  const GpuLimits want;
  struct Row {
    const char* name;
    // 64 bits wide so that limits of different widths compare without truncation.
    std::uint64_t have, need;
  };
  const Row rows[] = {
      {"maxBoundDescriptorSets", p.maxBoundDescriptorSets, want.max_bind_groups},
      {"maxPerStageDescriptorSampledImages", p.maxPerStageDescriptorSampledImages,
       want.max_sampled_textures_per_stage},
      {"maxPerStageDescriptorSamplers", p.maxPerStageDescriptorSamplers,
       want.max_samplers_per_stage},
      {"maxPerStageDescriptorStorageBuffers", p.maxPerStageDescriptorStorageBuffers,
       want.max_storage_buffers_per_stage},
      {"maxPerStageDescriptorStorageImages", p.maxPerStageDescriptorStorageImages,
       want.max_storage_textures_per_stage},
      {"maxPerStageDescriptorUniformBuffers", p.maxPerStageDescriptorUniformBuffers,
       want.max_uniform_buffers_per_stage},
      {"maxUniformBufferRange", p.maxUniformBufferRange, want.max_uniform_buffer_binding_size},
      {"maxComputeSharedMemorySize", p.maxComputeSharedMemorySize,
       want.max_compute_workgroup_storage_size},
      {"maxComputeWorkGroupInvocations", p.maxComputeWorkGroupInvocations,
       want.max_compute_invocations_per_workgroup},
      {"maxComputeWorkGroupSize[0]", p.maxComputeWorkGroupSize[0],
       want.max_compute_workgroup_size_x},
      {"maxComputeWorkGroupSize[1]", p.maxComputeWorkGroupSize[1],
       want.max_compute_workgroup_size_y},
      {"maxComputeWorkGroupSize[2]", p.maxComputeWorkGroupSize[2],
       want.max_compute_workgroup_size_z},
      {"maxComputeWorkGroupCount[0]", p.maxComputeWorkGroupCount[0],
       want.max_compute_workgroups_per_dimension},
      {"maxComputeWorkGroupCount[1]", p.maxComputeWorkGroupCount[1],
       want.max_compute_workgroups_per_dimension},
      {"maxComputeWorkGroupCount[2]", p.maxComputeWorkGroupCount[2],
       want.max_compute_workgroups_per_dimension},
  };
  for (const auto& r : rows)
    if (r.have < r.need) return r.name;
  return {};
}

// Also runs on half-built handles, hence the test on each one. The instance goes last because the
// device and the messenger both depend on it, and the messenger outlives the device so that it can
// still report on its destruction.
VulkanHandles::~VulkanHandles() {
  if (device) vkDestroyDevice(device, nullptr);
  if (messenger) {
    auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroy) destroy(instance, messenger, nullptr);
  }
  if (instance) vkDestroyInstance(instance, nullptr);
}

std::uint64_t validation_message_count() { return g_validation_messages.load(); }

std::unique_ptr<GpuContext> create_gpu_device() {
  auto vk = std::make_shared<VulkanHandles>();
  // Asking for a layer that is not installed would make vkCreateInstance fail, so its presence is
  // checked first.
  const bool validation = validation_wanted() && layer_present(kValidationLayer);

  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "Zelvio";
  // Vulkan 1.1 made vkGetPhysicalDeviceProperties2 core; the device loop below demands the same
  // version.
  app.apiVersion = VK_API_VERSION_1_1;
  VkDebugUtilsMessengerCreateInfoEXT dbg{};
  dbg.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
  dbg.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                        VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  dbg.messageType =
      VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
  dbg.pfnUserCallback = &on_debug_message;
  const char* layers[] = {kValidationLayer};
  const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
  VkInstanceCreateInfo ici{};
  ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  ici.pApplicationInfo = &app;
  if (validation) {
    ici.enabledLayerCount = 1;
    ici.ppEnabledLayerNames = layers;
    ici.enabledExtensionCount = 1;
    ici.ppEnabledExtensionNames = extensions;
    ici.pNext = &dbg;  // also covers instance creation and destruction
  }
  if (vkCreateInstance(&ici, nullptr, &vk->instance) != VK_SUCCESS) return nullptr;
  if (validation) {
    // Extension functions are looked up through the instance. If the lookup gives null, device
    // creation goes on without a messenger.
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(vk->instance, "vkCreateDebugUtilsMessengerEXT"));
    if (create) create(vk->instance, &dbg, nullptr, &vk->messenger);
  }

  std::uint32_t n = 0;
  vkEnumeratePhysicalDevices(vk->instance, &n, nullptr);
  std::vector<VkPhysicalDevice> devices(n);
  vkEnumeratePhysicalDevices(vk->instance, &n, devices.data());
  VkPhysicalDeviceProperties props{};
  int best = 0;
  for (VkPhysicalDevice pd : devices) {
    VkPhysicalDeviceProperties p{};
    vkGetPhysicalDeviceProperties(pd, &p);
    if (p.apiVersion < VK_API_VERSION_1_1 || !compute_queue_family(pd)) continue;
    // Strictly greater keeps the first of equals: an integrated GPU (4) followed by a discrete one
    // (5) ends on the discrete one, and a second discrete one changes nothing.
    if (preference(p.deviceType) > best) {
      best = preference(p.deviceType);
      vk->physical = pd;
      props = p;
    }
  }
  if (!vk->physical) return nullptr;
  // Holds a value because the loop skipped devices without a compute family.
  vk->queue_family = *compute_queue_family(vk->physical);

  ZV_INFO(kTarget, "[GPU] Adapter: {} ({})", props.deviceName, backend_name(Backend::Vulkan));
  ZV_INFO(kTarget, "[GPU] Max texture: {}x{}", props.limits.maxImageDimension2D,
          props.limits.maxImageDimension2D);
  // Only the chosen device is tested; a shortfall ends in null without trying the next one.
  if (auto missing = missing_limit(props.limits); !missing.empty()) {
    ZV_WARN(kTarget, "[GPU] Limite insuffisante: {}", missing);
    return nullptr;
  }

  VkPhysicalDeviceDriverProperties driver{};
  driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
  VkPhysicalDeviceProperties2 props2{};
  props2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  // Chaining `driver` makes the query below fill in the driver's name and info along with the
  // properties.
  props2.pNext = &driver;
  vkGetPhysicalDeviceProperties2(vk->physical, &props2);
  vkGetPhysicalDeviceMemoryProperties(vk->physical, &vk->memory);

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo qci{};
  qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  qci.queueFamilyIndex = vk->queue_family;
  qci.queueCount = 1;
  qci.pQueuePriorities = &priority;
  // No device features or extensions are enabled, so shaders or calls that need one must have it
  // added here.
  VkDeviceCreateInfo dci{};
  dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  if (vkCreateDevice(vk->physical, &dci, nullptr, &vk->device) != VK_SUCCESS) return nullptr;
  vkGetDeviceQueue(vk->device, vk->queue_family, 0, &vk->queue);
  if (validation) {
    // The label shows in the layers' messages.
    auto set_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
        vkGetInstanceProcAddr(vk->instance, "vkSetDebugUtilsObjectNameEXT"));
    VkDebugUtilsObjectNameInfoEXT name{};
    name.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT;
    name.objectType = VK_OBJECT_TYPE_DEVICE;
    name.objectHandle = reinterpret_cast<std::uint64_t>(vk->device);
    name.pObjectName = "Zelvio GPU Device";
    if (set_name) set_name(vk->device, &name);
  }

  auto ctx = std::make_unique<GpuContext>();
  ctx->adapter_name = props.deviceName;
  ctx->adapter_driver = driver.driverName;
  ctx->adapter_driver_info = driver.driverInfo;
  ctx->vendor_id = props.vendorID;
  ctx->device_id = props.deviceID;
  ctx->device_type = to_device_type(props.deviceType);
  ctx->adapter_max_texture_2d = props.limits.maxImageDimension2D;
  ctx->validation_enabled = validation;
  ctx->limits = requested_limits(props.limits);
  // The context takes over the shared handles; the device lives until their last holder lets go.
  ctx->vk = std::move(vk);
  return ctx;
}

const GpuContext* gpu_context() {
  // Never destroyed: processors may still be released by other threads while the process exits.
  static std::once_flag once;
  static GpuContext* slot = nullptr;
  // Concurrent first callers wait here until creation is done. A failure is kept too: slot stays
  // null and later calls do not try again.
  std::call_once(once, [] {
    slot = create_gpu_device().release();
    if (slot)
      ZV_INFO(kTarget, "[GPU] Contexte GPU initialisé avec succès");
    else
      ZV_WARN(kTarget, "[GPU] Impossible d'initialiser le contexte GPU");
  });
  return slot;
}

}  // namespace zv::gpu
