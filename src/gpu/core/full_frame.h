// Pieces of the full-frame render that the other renders and the tests use on their own: blur
// selection and radii, texture uploads through a staging buffer, and one edge-aware blur pair.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>

#include "gpu_internal.h"
#include "zelvio/gpu/param_block.h"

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
                                        const void* bytes, VkDeviceSize size,
                                        VkImageLayout layout);

// Horizontal pass from `src` into `ping`, vertical pass from `ping` into `dst`, with `params`
// written in the same submission; all three images in GENERAL layout, `ping` and `dst` of the
// destination's size.
bool run_blur_pair(const ProcessorAccess& a, ErrorScope& scope, VkImageView src,
                   const Texture& ping, const Texture& dst, const BlurParams& params);

}  // namespace zv::gpu::detail
