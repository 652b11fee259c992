// The process-wide GPU context: one Vulkan instance, physical device, logical device and compute
// queue, created on first use and kept, present or absent, until the process ends.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <string>

namespace zv::gpu {

enum class DeviceType { Other, IntegratedGpu, DiscreteGpu, VirtualGpu, Cpu };
enum class Backend { Vulkan };

const char* device_type_name(DeviceType t);  // "IntegratedGpu", "Cpu", ...
const char* backend_name(Backend b);         // "Vulkan"

// The limits the renders rely on. Creation fails when the device offers less than these, except
// the two sizes that are capped at the device's value.
struct GpuLimits {
  std::uint32_t max_texture_dimension_2d = 0;         // the device's value, at most 16384
  std::uint64_t max_storage_buffer_binding_size = 0;  // the device's value, at most 512 MiB
  std::uint32_t max_bind_groups = 4;
  std::uint32_t max_sampled_textures_per_stage = 16;
  std::uint32_t max_samplers_per_stage = 16;
  std::uint32_t max_storage_buffers_per_stage = 4;
  std::uint32_t max_storage_textures_per_stage = 4;
  std::uint32_t max_uniform_buffers_per_stage = 12;
  std::uint32_t max_uniform_buffer_binding_size = 16384;
  std::uint32_t max_compute_workgroup_storage_size = 16352;
  std::uint32_t max_compute_invocations_per_workgroup = 256;
  std::uint32_t max_compute_workgroup_size_x = 256;
  std::uint32_t max_compute_workgroup_size_y = 256;
  std::uint32_t max_compute_workgroup_size_z = 64;
  std::uint32_t max_compute_workgroups_per_dimension = 65535;
};

// The two size limits requested from a device that reports `props`; the others are fixed.
GpuLimits requested_limits(const VkPhysicalDeviceLimits& props);
// The first limit `props` falls short of, named, or empty when the device meets them all.
std::string missing_limit(const VkPhysicalDeviceLimits& props);

// Owns the Vulkan objects; destroyed only at process exit.
struct VulkanHandles {
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t queue_family = 0;
  VkPhysicalDeviceMemoryProperties memory{};
  ~VulkanHandles();
};

struct GpuContext {
  std::string adapter_name;
  std::string adapter_driver;
  std::string adapter_driver_info;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  DeviceType device_type = DeviceType::Other;
  Backend backend = Backend::Vulkan;
  std::shared_ptr<VulkanHandles> vk;         // device and queue, shared by every processor
  std::uint32_t adapter_max_texture_2d = 0;  // the device's own value, before the cap
  bool validation_enabled = false;
  GpuLimits limits;
};

// The shared context, or null when the machine has no usable Vulkan device. The first call
// creates it under a once-only guard; every call gives what that one creation produced.
const GpuContext* gpu_context();

// Builds a context without touching the process-wide slot; null on failure.
std::unique_ptr<GpuContext> create_gpu_device();

// Validation-layer messages of warning or error severity seen so far in the process. The layers
// are enabled when ZELVIO_VK_VALIDATION is "1" and the Khronos layer is installed.
std::uint64_t validation_message_count();

}  // namespace zv::gpu
