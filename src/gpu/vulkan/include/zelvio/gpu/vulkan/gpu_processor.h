// One renderer's GPU resources on the shared context: parameter and histogram buffers, the
// one-texel placeholders for unused bindings, the samplers, and the process-wide pipelines.
// A processor is used by one thread at a time; different processors may render concurrently.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/gpu/model/haze.h"
#include "zelvio/gpu/model/param_block.h"
#include "zelvio/gpu/vulkan/gpu_context.h"
#include "zelvio/gpu/vulkan/gpu_error.h"
#include "zelvio/gpu/vulkan/texture_pool.h"

namespace zv::gpu {

namespace detail {
struct Buffer;
struct Texture;
struct ProcessorAccess;
struct MainVariants;
}  // namespace detail

// One compute pipeline with the layouts it was built on.
struct ComputePipeline {
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
};

// The compiled compute pipelines, built once per process by the first processor: five bind
// group layouts and six pipelines, and the variants of the main pipeline built since.
struct GpuPipelines {
  VkDevice device = VK_NULL_HANDLE;
  VkDescriptorSetLayout blur_layout = VK_NULL_HANDLE;
  ComputePipeline horizontal_blur;
  ComputePipeline vertical_blur;
  VkDescriptorSetLayout main_layout = VK_NULL_HANDLE;
  ComputePipeline main;
  VkDescriptorSetLayout histogram_layout = VK_NULL_HANDLE;
  ComputePipeline histogram;
  VkDescriptorSetLayout downsample_layout = VK_NULL_HANDLE;
  ComputePipeline downsample;
  VkDescriptorSetLayout resample_layout = VK_NULL_HANDLE;
  ComputePipeline resample;
  std::unique_ptr<detail::MainVariants> main_variants;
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

// A mask plane on the GPU ("Local Mask", r8unorm), bound at 3 + its index in a render.
struct MaskTexture {
  std::shared_ptr<detail::Texture> texture;
  VkImageView view = VK_NULL_HANDLE;  // owned by `texture`
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The result of a full-frame render: pixels in the input's layout (RGB or RGBA).
struct ProcessOutput {
  std::vector<std::uint8_t> pixels;
  std::optional<GpuHistogram> histogram;
};

class GpuProcessor;

// Renders a whole 8-bit sRGB image (RGB when exactly width × height × 3 bytes, else RGBA) with
// the block. Blocks until the pixels are read back. `haze` is estimated from the pixels when the
// block needs dehaze and none is given.
GpuResult<ProcessOutput> process(GpuProcessor& p, std::span<const std::uint8_t> pixels,
                                 std::uint32_t width, std::uint32_t height,
                                 const AllAdjustments& adjustments, bool compute_histogram,
                                 std::span<const VkImageView> masks, const HazeEstimate* haze);

// Uploads the first width × height bytes of a mask plane; "masque vide ou tronqué" when the
// plane is empty or short.
Result<MaskTexture> upload_mask_texture(GpuProcessor& p, std::span<const std::uint8_t> plane,
                                        std::uint32_t width, std::uint32_t height);

class GpuProcessor {
 public:
  ~GpuProcessor();
  GpuProcessor(const GpuProcessor&) = delete;
  GpuProcessor& operator=(const GpuProcessor&) = delete;

  const GpuContext& context() const { return context_; }
  TexturePool& texture_pool() { return texture_pool_; }

  // Counts the histogram of an RGBA8 image (rows top to bottom, no padding) on the GPU, with the
  // stride of histogram_stride unless one is given.
  GpuResult<GpuHistogram> histogram_rgba8(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t stride = 0);

 private:
  friend std::unique_ptr<GpuProcessor> create_gpu_processor();
  // The render operations live in their own files and work on the processor's resources.
  friend struct detail::ProcessorAccess;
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
  TexturePool texture_pool_;
};

// A new processor on the shared context; null without a context, or when the pipelines could
// not be built (logged).
std::unique_ptr<GpuProcessor> create_gpu_processor();

}  // namespace zv::gpu
