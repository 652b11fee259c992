// The sizes and positions a region render derives from its request before any GPU work: the mip
// level read, the virtual frame, the blurs and their radii, the apron and the padded input.
#pragma once

#include <cstdint>

#include "full_frame.h"
#include "zelvio/gpu/model/param_block.h"
#include "zelvio/gpu/vulkan/region.h"

namespace zv::gpu::detail {

struct RegionPlan {
  float scale = 0;
  std::uint32_t mip_level = 0;
  float virtual_w = 0, virtual_h = 0;
  float v = 0;  // radius scale of the virtual frame: max(0.1, short side / 1080)
  std::uint32_t mask_count = 0;
  NeededBlurs blurs;
  std::uint32_t sharpness_radius = 0, clarity_radius = 0, structure_radius = 0;
  std::uint32_t apron = 0;
  std::uint32_t padded_w = 0, padded_h = 0;
  float origin_x = 0, origin_y = 0;  // padded input's corner, level-0 source pixels
  bool identity = false;
};

// For a request already checked (non-empty, output within `max_side`).
RegionPlan plan_region(const RegionRequest& r, std::uint32_t source_w, std::uint32_t source_h,
                       std::uint32_t source_mips, const AllAdjustments& block,
                       std::uint32_t mask_views, std::uint32_t max_side);

}  // namespace zv::gpu::detail
