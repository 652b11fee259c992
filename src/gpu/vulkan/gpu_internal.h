// What the render files (full frame, region, resident sources, masks) share: access to a
// processor's resources, one-shot command buffers, barriers and per-call descriptor sets.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <vector>

#include "error_scope.h"
#include "vk_resources.h"
#include "zelvio/gpu/vulkan/gpu_processor.h"

namespace zv::gpu::detail {

inline constexpr VkDeviceSize kHistogramBytes = 1024 * sizeof(std::uint32_t);

struct HistogramParams {
  std::uint32_t width, height, stride, pad;
};
// A blur's parameters with its Gaussian (σ = radius / 2) by offset, which the shader would
// otherwise work out at every tap of every pixel; radii past the table take exp() there.
inline constexpr std::uint32_t kBlurWeights = 1024;
struct BlurParams {
  std::uint32_t radius, tile_offset_x, tile_offset_y, pad;
  float weights[kBlurWeights];
};
BlurParams blur_params(std::uint32_t radius);
// The leading bytes the shader reads: the header and the weights up to the radius.
VkDeviceSize blur_params_bytes(const BlurParams& params);
struct ResampleParams {
  float src_x, src_y, scale;
  std::uint32_t level, out_w, out_h, identity, pad;
};
static_assert(sizeof(ResampleParams) == 32);

// The processor's own resources, for the render operations.
struct ProcessorAccess {
  GpuProcessor& p;
  const VulkanHandles& vk() const { return *p.context_.vk; }
  const GpuPipelines& pipelines() const { return *p.pipelines_; }
  VkCommandPool command_pool() const { return p.command_pool_; }
  VkDescriptorPool descriptor_pool() const { return p.descriptor_pool_; }
  Buffer& blur_params() const { return *p.blur_params_buffer_; }
  Buffer& adjustments() const { return *p.adjustments_buffer_; }
  Buffer& haze_plane() const { return *p.haze_plane_buffer_; }
  Buffer& frame_params() const { return *p.frame_params_buffer_; }
  Buffer& resample_params() const { return *p.resample_params_buffer_; }
  Buffer& histogram_params() const { return *p.histogram_params_buffer_; }
  Buffer& histogram_bins() const { return *p.histogram_bins_buffer_; }
  Buffer& histogram_staging() const { return *p.histogram_staging_buffer_; }
  Buffer& histogram_zero() const { return *p.histogram_zero_buffer_; }
  VkImageView placeholder_view() const { return p.placeholder_->view; }
  VkImageView placeholder_mask_view() const { return p.placeholder_mask_->view; }
  VkImageView placeholder_lut_view() const { return p.placeholder_lut_->view; }
  VkSampler default_sampler() const { return p.default_sampler_; }
  VkSampler mask_sampler() const { return p.mask_sampler_; }
  std::uint32_t max_texture_side() const { return p.context_.limits.max_texture_dimension_2d; }
};

// One recorded command buffer, submitted and waited for.
class OneShot {
 public:
  OneShot(VkDevice dev, VkCommandPool pool) : dev_(dev), pool_(pool) {}
  ~OneShot();
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  VkCommandBuffer begin(ErrorScope& scope);
  bool submit_and_wait(VkQueue queue, ErrorScope& scope);

 private:
  VkDevice dev_;
  VkCommandPool pool_;
  VkCommandBuffer cb_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
};

// A descriptor set of one layout, freed with this object. Images are bound in the layout they
// are in when the set is used: GENERAL for per-call textures, SHADER_READ_ONLY for uploads.
class DescriptorSet {
 public:
  DescriptorSet(const ProcessorAccess& a, VkDescriptorSetLayout layout, ErrorScope& scope);
  ~DescriptorSet();
  DescriptorSet(const DescriptorSet&) = delete;
  DescriptorSet& operator=(const DescriptorSet&) = delete;

  explicit operator bool() const { return set_ != VK_NULL_HANDLE; }
  VkDescriptorSet get() const { return set_; }

  DescriptorSet& sampled(std::uint32_t binding, VkImageView view,
                         VkImageLayout layout = VK_IMAGE_LAYOUT_GENERAL);
  DescriptorSet& storage_image(std::uint32_t binding, VkImageView view);
  DescriptorSet& storage_buffer(std::uint32_t binding, const Buffer& b);
  DescriptorSet& uniform(std::uint32_t binding, const Buffer& b);
  DescriptorSet& sampler(std::uint32_t binding, VkSampler s);
  // Writes every binding given so far.
  void commit();

 private:
  VkDevice dev_;
  VkDescriptorPool pool_;
  VkDescriptorSet set_ = VK_NULL_HANDLE;
  std::vector<VkDescriptorImageInfo> images_;
  std::vector<VkDescriptorBufferInfo> buffers_;
  struct Pending {
    std::uint32_t binding;
    VkDescriptorType type;
    std::size_t index;  // into images_ or buffers_
  };
  std::vector<Pending> pending_;
};

VkImageMemoryBarrier image_barrier(VkImage image, VkImageLayout from, VkImageLayout to,
                                   VkAccessFlags src, VkAccessFlags dst,
                                   std::uint32_t mip_levels = 1);
void memory_barrier(VkCommandBuffer cb, VkPipelineStageFlags src_stage, VkAccessFlags src,
                    VkPipelineStageFlags dst_stage, VkAccessFlags dst);
// Every earlier compute or transfer write is visible to every later compute or transfer access.
void full_barrier(VkCommandBuffer cb);
// UNDEFINED → GENERAL for textures a render writes and reads in its passes.
void to_general(VkCommandBuffer cb, const Texture& t);
// Writes `bytes` into the buffer in command order, as a queued buffer write would (≤ 65536).
void update_buffer(VkCommandBuffer cb, const Buffer& b, const void* bytes, VkDeviceSize size);
void bind_and_dispatch(VkCommandBuffer cb, const ComputePipeline& pipeline,
                       const DescriptorSet& set, std::uint32_t x, std::uint32_t y,
                       std::uint32_t z = 1);

// The histogram of 1024 counters as the shaders lay them out.
GpuHistogram histogram_from_counts(const std::uint32_t* counts);

}  // namespace zv::gpu::detail
