// One renderer's GPU resources on the shared context: parameter and histogram buffers, the
// one-texel placeholders for unused bindings, the samplers, and the process-wide pipelines.
// A processor is used by one thread at a time; different processors may render concurrently.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "zelvio/gpu/gpu_context.h"
#include "zelvio/gpu/gpu_error.h"

namespace zv::gpu {

namespace detail {
struct Buffer;
struct Texture;
}  // namespace detail

// The compiled compute pipelines, built once per process by the first processor. The blur,
// main, downsample and resample pipelines join the histogram as their shaders are added.
struct GpuPipelines {
  VkDevice device = VK_NULL_HANDLE;
  VkDescriptorSetLayout histogram_layout = VK_NULL_HANDLE;
  VkPipelineLayout histogram_pipeline_layout = VK_NULL_HANDLE;
  VkPipeline histogram = VK_NULL_HANDLE;
  ~GpuPipelines();
};

struct GpuHistogram {
  std::array<std::uint32_t, 256> luma{};
  std::array<std::uint32_t, 256> red{};
  std::array<std::uint32_t, 256> green{};
  std::array<std::uint32_t, 256> blue{};
  std::uint32_t total = 0;  // sum of the luma counts, wrapping
};

// Every stride-th pixel on both axes is counted: all of them up to 2 Mpx, then 2, 3 and 4.
std::uint32_t histogram_stride(std::uint32_t width, std::uint32_t height);

class GpuProcessor {
 public:
  ~GpuProcessor();
  GpuProcessor(const GpuProcessor&) = delete;
  GpuProcessor& operator=(const GpuProcessor&) = delete;

  const GpuContext& context() const { return context_; }

  // Counts the histogram of an RGBA8 image (rows top to bottom, no padding) on the GPU, with the
  // stride of histogram_stride unless one is given.
  GpuResult<GpuHistogram> histogram_rgba8(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t stride = 0);

 private:
  friend std::unique_ptr<GpuProcessor> create_gpu_processor();
  GpuProcessor() = default;

  GpuContext context_;
  std::shared_ptr<const GpuPipelines> pipelines_;
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
  std::unique_ptr<detail::Buffer> blur_params_buffer_;
  std::unique_ptr<detail::Buffer> adjustments_buffer_;
  std::unique_ptr<detail::Buffer> haze_plane_buffer_;
  std::unique_ptr<detail::Buffer> frame_params_buffer_;
  std::unique_ptr<detail::Buffer> resample_params_buffer_;
  std::unique_ptr<detail::Buffer> histogram_params_buffer_;
  std::unique_ptr<detail::Buffer> histogram_bins_buffer_;
  std::unique_ptr<detail::Buffer> histogram_staging_buffer_;
  std::unique_ptr<detail::Buffer> histogram_zero_buffer_;
  std::unique_ptr<detail::Texture> placeholder_;       // 1×1 rgba16float, unused blur result
  std::unique_ptr<detail::Texture> placeholder_mask_;  // 1×1 r8unorm, unused mask
  std::unique_ptr<detail::Texture> placeholder_lut_;   // 1×1×1 rgba16float 3D look-up table
  VkSampler default_sampler_ = VK_NULL_HANDLE;
  VkSampler mask_sampler_ = VK_NULL_HANDLE;
};

// A new processor on the shared context; null without a context, or when the pipelines could
// not be built (logged).
std::unique_ptr<GpuProcessor> create_gpu_processor();

}  // namespace zv::gpu
