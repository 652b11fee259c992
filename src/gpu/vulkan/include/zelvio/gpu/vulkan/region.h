// The preview's rendering: a source kept on the GPU with its mip chain, and the render of one
// rectangle of it at an output size, matching the same area of a full-frame render.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelvio/gpu/model/haze.h"
#include "zelvio/gpu/model/param_block.h"
#include "zelvio/gpu/vulkan/gpu_error.h"
#include "zelvio/gpu/vulkan/gpu_processor.h"

namespace zv::gpu {

// A decoded image on the GPU: "Resident Source", rgba8unorm, full mip chain of the encoded values.
struct ResidentSource {
  HazeEstimate haze;
  std::shared_ptr<detail::Texture> texture;
  VkImageView view = VK_NULL_HANDLE;  // every level; owned by `texture`
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mip_count = 0;
};

// floor(log2(max(width, height))) + 1.
std::uint32_t mip_count_for(std::uint32_t width, std::uint32_t height);

GpuResult<ResidentSource> upload_resident_source(GpuProcessor& p,
                                                 std::span<const std::uint8_t> rgba,
                                                 std::uint32_t width, std::uint32_t height);

struct RegionRequest {
  float src_x = 0, src_y = 0, src_w = 0, src_h = 0;  // level-0 pixels of the source
  std::uint32_t out_w = 0, out_h = 0;
  bool compute_histogram = false;
};

// "RegionRequest { src_x: 0.0, ..., compute_histogram: false }", as messages show it.
std::string to_string(const RegionRequest& r);

struct RegionOutput {
  std::uint64_t render_ms = 0;
  std::vector<std::uint8_t> pixels;  // RGBA, width × height × 4
  std::optional<GpuHistogram> histogram;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 0;
  std::uint32_t mip_level = 0;
  std::uint32_t apron = 0;
};

GpuResult<RegionOutput> render_region(GpuProcessor& p, const ResidentSource& source,
                                      const RegionRequest& request,
                                      const AllAdjustments& adjustments,
                                      std::span<const VkImageView> masks);

}  // namespace zv::gpu
