// Pieces of the full-frame render that the other renders and the tests use on their own: blur
// selection and radii, texture uploads through a staging buffer, and one edge-aware blur pair.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "gpu_internal.h"
#include "zelvio/gpu/model/param_block.h"

namespace zv::gpu::detail {

struct NeededBlurs {
  bool sharpness = false;
  bool clarity = false;
  bool structure = false;
  bool any() const { return sharpness || clarity || structure; }
};

// From the global part and the first min(mask_count, 11) mask blocks; NaN counts as non-zero.
NeededBlurs needed_blurs(const AllAdjustments& block, std::uint32_t mask_count);
bool needs_haze(const AllAdjustments& block, std::uint32_t mask_count);
// max(⌈base × scale⌉, 1), saturating at the largest u32.
std::uint32_t blur_radius(float base, float scale);

// Records the copy of a tightly packed staging buffer into mip 0 of `t`, which is left in
// `layout` for compute reads.
void record_upload(VkCommandBuffer cb, const Buffer& staging, const Texture& t,
                   VkImageLayout layout);
// A 2D texture filled with `bytes` (rows without padding) through its own submission.
std::unique_ptr<Texture> upload_texture(const ProcessorAccess& a, ErrorScope& scope,
                                        const char* label, VkFormat format, std::uint32_t width,
                                        std::uint32_t height, VkImageUsageFlags usage,
                                        const void* bytes, VkDeviceSize size, VkImageLayout layout);

// Horizontal pass from `src` into `ping`, vertical pass from `ping` into `dst`, with `params`
// written in the same submission; all three images in GENERAL layout, `ping` and `dst` of the
// destination's size.
bool run_blur_pair(const ProcessorAccess& a, ErrorScope& scope, VkImageView src,
                   const Texture& ping, const Texture& dst, const BlurParams& params);
// Records the two passes of a pair whose destination is width × height, with the barrier
// between them; the parameters and the passes before are the caller's to order.
void record_blur_passes(VkCommandBuffer cb, const GpuPipelines& pl, const DescriptorSet& h,
                        const DescriptorSet& v, std::uint32_t width, std::uint32_t height);

// Writes the 22 bindings of the main pass and commits them: masks below `used_masks` and the blur
// results given (null for a blur not computed) in GENERAL layout, placeholders elsewhere.
void bind_main_pass(DescriptorSet& set, const ProcessorAccess& a, VkImageView input,
                    VkImageView output, std::span<const VkImageView> masks,
                    std::uint32_t used_masks, const std::array<const Texture*, 3>& blurs);

// Bytes per row of a read-back buffer: width × 4 rounded up to a multiple of 256.
std::uint32_t staging_row_stride(std::uint32_t width);
// Workgroups of the histogram pass along a side of n pixels counted every stride-th.
std::uint32_t histogram_groups(std::uint32_t n, std::uint32_t stride);

// Records, after the main pass, the copy of the rendered image into `staging` and, when
// `histogram_set` is given, the cleared counters, their parameters, the counting pass and the
// copy of the counters to the processor's histogram staging buffer.
void record_output_readback(VkCommandBuffer cb, const ProcessorAccess& a, const Texture& output,
                            const Buffer& staging, std::uint32_t width, std::uint32_t height,
                            const DescriptorSet* histogram_set, std::uint32_t stride);
// The 8-bit pixels, RGB (`rgb`) or RGBA, as RGBA into fresh staging memory.
void fill_rgba(std::span<const std::uint8_t> pixels, bool rgb, std::uint8_t* rgba);
// The image rows without their padding, with the first `channels` (3 or 4) of every pixel.
std::vector<std::uint8_t> read_rows(const Buffer& staging, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t channels);
GpuHistogram read_histogram(const ProcessorAccess& a);

}  // namespace zv::gpu::detail
