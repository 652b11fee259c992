/*
 * Uploads an RGBA image once as a mipmapped texture, then renders windows of it through compute
 * passes into CPU pixels. The upload fills level 0, derives each smaller level from the one
 * before, and estimates haze on the CPU from the same bytes. A render plans its geometry, takes
 * textures from the pool, binds descriptor sets, and records resample, optional blurs, main pass
 * and readback as one submission that it waits for. Vulkan errors gather in an ErrorScope, which
 * is checked between stages so that later stages don't run on objects that failed to be created.
 * Parameter buffers belong to the processor and are shared by the passes, which is why their
 * updates are recorded in order with the dispatches.
 */
#include "zelvio/gpu/vulkan/region.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gpu_internal.h"
#include "main_stages.h"
#include "region_plan.h"
#include "zelvio/core/log.h"
#include "zelvio/gpu/vulkan/texture_pool.h"

namespace zv::gpu {
namespace {

constexpr const char* kTarget = "zelvio_lib::gpu::region";

using detail::DescriptorSet;
using detail::ErrorScope;
using detail::OneShot;
using detail::Texture;

using Clock = std::chrono::steady_clock;

// Whole milliseconds, truncated: 1.9 ms counts as 1. The steady clock keeps a change of system
// time from distorting the result.
std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Rounds up so that a partly covered workgroup still runs: 1921 pixels in groups of 8 need 241
// groups, where plain division would give 240 and leave the last column unwritten.
std::uint32_t groups(std::uint32_t n, std::uint32_t size) { return (n + size - 1) / size; }

// The shortest digits that read back as the same float, written out without an exponent and
// with at least one decimal: 123456789 shows as 123456790.0, 1e-7 as 0.0000001.
std::string float_text(float f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  // to_chars writes no terminating zero, so the string's end has to come from res.ptr.
  const std::string sci(buf, res.ptr);  // "-d.ddde+XX"
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  const int exp = std::stoi(sci.substr(e + 1));
  const int point = exp + 1;  // digits before the decimal point
  std::string out = sci[0] == '-' ? "-" : "";
  // Values below 1: 1e-7 has exponent -7 and point -6, so six zeros go between "0." and the digit
  // 1.
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // The digits end before the decimal point, so zeros fill the gap: 12345679 with point 9 gets
    // one zero and then ".0". Zero itself has one digit and point 1, and comes out as 0.0.
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  return out;
}

// Intermediates are written as storage images by one pass and sampled by a later one.
constexpr VkImageUsageFlags kIntermediateUsage =
    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
// The output also needs TRANSFER_SRC, since its pixels are copied to the staging buffer. The
// sampled bit serves the histogram pass.
constexpr VkImageUsageFlags kOutputUsage =
    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;

}  // namespace

namespace detail {

// Pure arithmetic that fixes the geometry the rest of the render follows. The caller must already
// have rejected a zero output size and a source width that isn't positive, because both end up in
// divisions here.
RegionPlan plan_region(const RegionRequest& r, std::uint32_t source_w, std::uint32_t source_h,
                       std::uint32_t source_mips, const AllAdjustments& block,
                       std::uint32_t mask_views, std::uint32_t max_side) {
  RegionPlan p;
  // Source pixels per output pixel, taken from the widths alone and applied to both axes. With
  // src_w 4000 and out_w 1000 the scale is 4, so an out_h of 500 spans 2000 source rows; src_h is
  // not read here.
  p.scale = r.src_w / static_cast<float>(r.out_w);
  // Picks the smallest level that still has at least one texel per output pixel: scale 3 gives
  // log2 of about 1.58, hence level 1, and scale 4 gives level 2. The clamp to source_mips - 1
  // keeps huge reductions on the last existing level.
  if (p.scale >= 2.0f && source_mips >= 2)
    p.mip_level =
        std::min(static_cast<std::uint32_t>(std::floor(std::log2(p.scale))), source_mips - 1);
  // Size the entire source would have at this render's scale, so values derived from it don't
  // depend on which window is being rendered.
  p.virtual_w = static_cast<float>(source_w) / p.scale;
  p.virtual_h = static_cast<float>(source_h) / p.scale;
  // Short side of that virtual image relative to 1080, so blur radii follow the scale of the whole
  // picture: 2160 gives 2. The floor of 0.1 applies below a short side of 108.
  p.v = std::max(0.1f, std::min(p.virtual_w, p.virtual_h) / 1080.0f);
  // A mask without a view can't be sampled, so the smaller count wins here and in everything
  // derived from the plan.
  p.mask_count = std::min(block.mask_count, mask_views);
  p.blurs = needed_blurs(block, p.mask_count);
  p.sharpness_radius = blur_radius(2, p.v);
  p.clarity_radius = blur_radius(8, p.v);
  p.structure_radius = blur_radius(40, p.v);
  // The apron is extra border around the output, so that blurs near its edge read real
  // neighbouring pixels. It has to cover the widest blur in use; radii of blurs that aren't needed
  // are computed but don't enlarge it.
  std::uint32_t margin = 0;
  if (p.blurs.sharpness) margin = std::max(margin, p.sharpness_radius);
  if (p.blurs.clarity) margin = std::max(margin, p.clarity_radius);
  if (p.blurs.structure) margin = std::max(margin, p.structure_radius);
  const std::uint32_t longest = std::max(r.out_w, r.out_h);
  // Half of what the longer side leaves free, since the apron is added on both sides. With a
  // longest side of 16000 and a limit of 16384, room is 192 and the padded side reaches exactly
  // 16384. A tight limit therefore shrinks the apron below the blur radius instead of failing the
  // render.
  const std::uint32_t room = longest < max_side ? (max_side - longest) / 2 : 0;
  p.apron = std::min(margin, room);
  p.padded_w = r.out_w + 2 * p.apron;
  p.padded_h = r.out_h + 2 * p.apron;
  // The apron is in output pixels, so it is scaled to source pixels before being subtracted. The
  // origin can go negative: src_x 0 with apron 40 at scale 2 gives -80.
  p.origin_x = r.src_x - static_cast<float>(p.apron) * p.scale;
  p.origin_y = r.src_y - static_cast<float>(p.apron) * p.scale;
  // True when padded pixels line up one to one with level 0 texels. A fractional origin rules it
  // out even at scale 1, because each pixel would then fall between texels.
  p.identity = p.mip_level == 0 && std::fabs(p.scale - 1.0f) < 0.000001f &&
               p.origin_x == std::floor(p.origin_x) && p.origin_y == std::floor(p.origin_y);
  return p;
}

}  // namespace detail

// Length of a full chain down to 1x1: a longer side of 4000 has bit width 12, so 12 levels. An
// empty size still reports one level.
std::uint32_t mip_count_for(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t side = std::max(width, height);
  if (side == 0) return 1;
  return static_cast<std::uint32_t>(std::bit_width(side));
}

std::string to_string(const RegionRequest& r) {
  return fmt::format(
      "RegionRequest {{ src_x: {}, src_y: {}, src_w: {}, src_h: {}, out_w: {}, out_h: {}, "
      "compute_histogram: {} }}",
      float_text(r.src_x), float_text(r.src_y), float_text(r.src_w), float_text(r.src_h), r.out_w,
      r.out_h, r.compute_histogram);
}

// Blocks until the GPU has finished. `rgba` must be tightly packed, four bytes per pixel; it is
// read for the staging copy and again for the haze estimate, so it must stay valid for the whole
// call.
GpuResult<ResidentSource> upload_resident_source(GpuProcessor& p,
                                                 std::span<const std::uint8_t> rgba,
                                                 std::uint32_t width, std::uint32_t height) {
  detail::ProcessorAccess a{p};
  const std::uint32_t max = a.max_texture_side();
  if (width == 0 || height == 0 || width > max || height > max)
    return GpuError::out_of_memory(
        fmt::format("Source {}x{} hors limites GPU (max {}x{})", width, height, max, max));
  // Widening the width first makes the product 64-bit: 32768 x 32768 x 4 is 2^32, which would wrap
  // to 0 in 32 bits. This check also bounds the memcpy below.
  if (rgba.size() != std::uint64_t{width} * height * 4)
    return GpuError::other(
        fmt::format("Tampon RGBA de {} octets pour {}x{}", rgba.size(), width, height));
  const auto start = Clock::now();
  const std::uint32_t mips = mip_count_for(width, height);

  const VulkanHandles& vk = a.vk();
  const GpuPipelines& pl = a.pipelines();
  ErrorScope scope;
  std::unique_ptr<Texture> texture = detail::make_texture(
      vk, "Resident Source", VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, {width, height, 1},
      VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT,
      scope, mips);
  auto upload = detail::make_buffer(vk, "Resident Source Upload", rgba.size(),
                                    VK_BUFFER_USAGE_TRANSFER_SRC_BIT, scope);
  if (auto err = scope.finish()) return *err;
  std::memcpy(upload->mapped, rgba.data(), rgba.size());

  // One view per level, each pass reading one level and writing the next.
  std::vector<VkImageView> levels;
  // Destroys the per-level views on every exit path. It holds a reference to the vector, so views
  // added later are covered too. Declaration order matters: the descriptor sets are declared after
  // it and go first, while the texture is declared before it and outlives the views on an early
  // return.
  struct ViewGuard {
    VkDevice dev;
    std::vector<VkImageView>& views;
    ~ViewGuard() {
      for (VkImageView v : views) vkDestroyImageView(dev, v, nullptr);
    }
  } view_guard{vk.device, levels};
  std::vector<std::unique_ptr<DescriptorSet>> sets;
  for (std::uint32_t i = 0; i < mips; ++i) {
    VkImageView v = detail::make_level_view(*texture, i, scope);
    if (!v) break;
    levels.push_back(v);
  }
  // sets[i - 1] reads level i - 1 and writes level i. Either loop may stop early, whereas the
  // recording below indexes one set for each level after the first, so the scope check that
  // follows must return in that case.
  for (std::uint32_t i = 1; i < levels.size(); ++i) {
    auto set = std::make_unique<DescriptorSet>(a, pl.downsample_layout, scope);
    if (!*set) break;
    set->sampled(0, levels[i - 1]).storage_image(1, levels[i]).commit();
    sets.push_back(std::move(set));
  }
  if (auto err = scope.finish()) return *err;

  OneShot once(vk.device, a.command_pool());
  if (VkCommandBuffer cb = once.begin(scope)) {
    // GENERAL suits the copy, the sampled reads and the storage writes alike, so no layout change
    // is needed between levels.
    detail::to_general(cb, *texture);
    // A zero-initialised row length and image height tell Vulkan the rows are tightly packed,
    // matching the size check above.
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {width, height, 1};
    vkCmdCopyBufferToImage(cb, upload->buffer, texture->image, VK_IMAGE_LAYOUT_GENERAL, 1, &copy);
    detail::full_barrier(cb);
    for (std::uint32_t i = 1; i < mips; ++i) {
      // A long, thin image runs out of height first: for 4000x3, level 2 would have height 0
      // without the clamp to 1.
      const std::uint32_t w = std::max(width >> i, 1u), h = std::max(height >> i, 1u);
      detail::bind_and_dispatch(cb, pl.downsample, *sets[i - 1], groups(w, 8), groups(h, 8));
      // The next pass samples the level just written; without the barrier it could read it before
      // the writes are visible.
      detail::full_barrier(cb);
    }
    // The wait is essential: the upload buffer, level views and descriptor sets are all released
    // when this function returns.
    once.submit_and_wait(vk.queue, scope);
  }
  if (auto err = scope.finish()) return *err;

  const auto haze_start = Clock::now();
  HazeEstimate haze = estimate_haze_plane(rgba.data(), rgba.size(), width, height);
  const std::uint64_t haze_ms = ms_since(haze_start);
  // The memory figure is four bytes per pixel times 4/3 for the mip chain, in units of 1048576
  // bytes: 4000x3000 logs 61. t_ms runs from `start` and so includes voile_ms.
  ZV_INFO(kTarget, "[Pipeline] kind=upload src={}x{} mips={} vram_mb={} t_ms={} voile_ms={}", width,
          height, mips, std::uint64_t{width} * height * 16 / 3145728, ms_since(start), haze_ms);

  ResidentSource out;
  out.haze = std::move(haze);
  // Must be read before the next line, which moves the texture out and leaves the local pointer
  // null.
  out.view = texture->view;
  out.texture = std::shared_ptr<Texture>(std::move(texture));
  out.width = width;
  out.height = height;
  out.mip_count = mips;
  return out;
}

namespace {

// Textures in the order they go back to the pool.
enum { kF16, kPingPong, kSharpness, kClarity, kStructure, kOutput, kSlots };

// Slots point at the two keys inside this same struct, so once filled it must not be copied or
// moved: the pointers would still refer to the old object.
struct RegionTextures {
  TextureKey padded_key;
  TextureKey output_key;
  struct Slot {
    const TextureKey* key;
    const char* label;
    // False leaves `texture` null, and the binding and recording steps test that pointer to decide
    // whether a blur exists.
    bool wanted;
    std::unique_ptr<Texture> texture;
  };
  Slot slots[kSlots];
};

// The values the passes' parameter buffers receive.
struct RegionUniforms {
  AllAdjustments block;
  // Null when neither the global settings nor a counted mask needs haze; the plane upload is then
  // skipped.
  std::unique_ptr<HazePlane> haze_plane;
  FrameParams frame;
  detail::ResampleParams resample;
};

// `blurs` holds two sets per active blur, in slot order, with nothing stored for inactive ones.
// `histogram` stays empty unless it was requested.
struct RegionSets {
  std::optional<DescriptorSet> resample, main, histogram;
  std::vector<std::unique_ptr<DescriptorSet>> blurs;
};

// Has to pass before planning, which divides by these sizes. Writing !(x > 0) instead of x <= 0
// also rejects NaN, for which both comparisons are false.
std::optional<GpuError> check_region_request(const RegionRequest& request, std::uint32_t max) {
  if (request.out_w == 0 || request.out_h == 0 || !(request.src_w > 0) || !(request.src_h > 0))
    return GpuError::other(fmt::format("Région vide : {}", to_string(request)));
  if (request.out_w > max || request.out_h > max)
    return GpuError::out_of_memory(
        fmt::format("Sortie {}x{} au-delà du GPU (max {})", request.out_w, request.out_h, max));
  return std::nullopt;
}

void acquire_region_textures(RegionTextures& t, TexturePool& pool, const VulkanHandles& vk,
                             const detail::RegionPlan& plan, const RegionRequest& request) {
  // Intermediates include the apron while the output has the exact requested size, hence two keys.
  t.padded_key = {VK_FORMAT_R16G16B16A16_SFLOAT, plan.padded_w, plan.padded_h, kIntermediateUsage};
  t.output_key = {VK_FORMAT_R8G8B8A8_UNORM, request.out_w, request.out_h, kOutputUsage};
  t.slots[kF16] = {&t.padded_key, "Region f16", true, nullptr};
  t.slots[kPingPong] = {&t.padded_key, "Region Ping Pong", plan.blurs.any(), nullptr};
  t.slots[kSharpness] = {&t.padded_key, "Region Sharpness Blur", plan.blurs.sharpness, nullptr};
  t.slots[kClarity] = {&t.padded_key, "Region Clarity Blur", plan.blurs.clarity, nullptr};
  t.slots[kStructure] = {&t.padded_key, "Region Structure Blur", plan.blurs.structure, nullptr};
  t.slots[kOutput] = {&t.output_key, "Region Output", true, nullptr};
  for (RegionTextures::Slot& s : t.slots)
    if (s.wanted) s.texture = acquire_pooled_texture(pool, vk, *s.key, s.label);
}

// The block as this render uploads it: masks and haze sample the source through the region's
// own window.
RegionUniforms region_uniforms(const AllAdjustments& adjustments, const detail::RegionPlan& plan,
                               const ResidentSource& source, const RegionRequest& request) {
  RegionUniforms u;
  AllAdjustments& block = u.block;
  block = adjustments;
  block.mask_count = plan.mask_count;
  // Keeps the loop below within kMaxMasks entries whatever count the plan carries.
  const std::uint32_t slots_used = std::min<std::uint32_t>(plan.mask_count, kMaxMasks);
  const float w = static_cast<float>(std::max(source.width, 1u));
  const float h = static_cast<float>(std::max(source.height, 1u));
  // Scale and offset that take padded pixel x to the normalised source position of its centre: u =
  // x * uv[0] + uv[2]. With scale 2, origin_x 100 and width 1000, that is 0.002x + 0.101, so pixel
  // 0 lands at source position 101. The half-scale term supplies the pixel centre.
  const float uv[4] = {plan.scale / w, plan.scale / h, (plan.origin_x + 0.5f * plan.scale) / w,
                       (plan.origin_y + 0.5f * plan.scale) / h};
  const bool dehaze = detail::needs_haze(block, plan.mask_count);
  for (std::uint32_t i = 0; i < slots_used; ++i) {
    MaskAdjustments& m = block.mask_adjustments[i];
    m.uv_sx = uv[0];
    m.uv_sy = uv[1];
    m.uv_ox = uv[2];
    m.uv_oy = uv[3];
  }
  if (dehaze) {
    u.haze_plane = std::make_unique<HazePlane>();
    // Copies no more than the fixed array holds; a shorter plane leaves the remaining cells at
    // their initial values.
    const std::size_t n = std::min(source.haze.plane.size(), kHazePlaneCells);
    std::copy_n(source.haze.plane.begin(), n, u.haze_plane->values);
    block.haze.air = source.haze.air;
    block.haze.plane_w = static_cast<float>(source.haze.plane_w);
    block.haze.plane_h = static_cast<float>(source.haze.plane_h);
    block.haze._hz0 = 0;
    block.haze.uv_sx = uv[0];
    block.haze.uv_sy = uv[1];
    block.haze.uv_ox = uv[2];
    block.haze.uv_oy = uv[3];
  }
  u.frame.virtual_w = plan.virtual_w;
  u.frame.virtual_h = plan.virtual_h;
  // Position of the requested window inside the virtual image, in output pixels and without the
  // apron, which travels separately: src_x 800 at scale 2 gives 400.
  u.frame.origin_x = request.src_x / plan.scale;
  u.frame.origin_y = request.src_y / plan.scale;
  u.frame.apron_x = u.frame.apron_y = plan.apron;
  // Unlike the frame origin, this one is in source pixels and includes the apron, because the
  // resample pass fills the entire padded texture.
  u.resample = {plan.origin_x, plan.origin_y,           plan.scale, plan.mip_level, plan.padded_w,
                plan.padded_h, plan.identity ? 1u : 0u, 0};
  return u;
}

// Only creates and fills the sets; no GPU work starts here. The textures and mask views must stay
// alive until the submission that uses these sets has completed.
void bind_region_sets(RegionSets& sets, detail::ProcessorAccess& a, const ResidentSource& source,
                      const RegionTextures& t, std::span<const VkImageView> masks,
                      const detail::RegionPlan& plan, bool compute_histogram, ErrorScope& scope) {
  const GpuPipelines& pl = a.pipelines();
  // A slot without a texture falls back to the placeholder, so a binding never receives an empty
  // slot's view.
  const auto view = [&](int i) {
    return t.slots[i].texture ? t.slots[i].texture->view : a.placeholder_view();
  };
  sets.resample.emplace(a, pl.resample_layout, scope);
  sets.resample->sampled(0, source.view)
      .storage_image(1, view(kF16))
      .uniform(2, a.resample_params())
      .commit();
  // This order must match the table in record_region_passes, which takes the sets by position and
  // not by name.
  for (int b : {kSharpness, kClarity, kStructure}) {
    if (!t.slots[b].texture) continue;
    // Each blur runs as two passes through the ping-pong texture: the first reads the resampled
    // image, the second writes this blur's own texture. All blurs share the ping-pong texture and
    // one parameter buffer, so they can't overlap.
    auto hs = std::make_unique<DescriptorSet>(a, pl.blur_layout, scope);
    hs->sampled(0, view(kF16)).storage_image(1, view(kPingPong)).uniform(2, a.blur_params());
    hs->commit();
    auto vs = std::make_unique<DescriptorSet>(a, pl.blur_layout, scope);
    vs->sampled(0, view(kPingPong)).storage_image(1, view(b)).uniform(2, a.blur_params());
    vs->commit();
    sets.blurs.push_back(std::move(hs));
    sets.blurs.push_back(std::move(vs));
  }
  sets.main.emplace(a, pl.main_layout, scope);
  detail::bind_main_pass(*sets.main, a, view(kF16), view(kOutput), masks, plan.mask_count,
                         {t.slots[kSharpness].texture.get(), t.slots[kClarity].texture.get(),
                          t.slots[kStructure].texture.get()});
  if (compute_histogram) {
    sets.histogram.emplace(a, pl.histogram_layout, scope);
    sets.histogram->sampled(0, view(kOutput))
        .storage_buffer(1, a.histogram_bins())
        .uniform(2, a.histogram_params())
        .commit();
  }
}

// Every pass in one submission: each parameter write is a command ordered before the pass that
// reads it and after the passes that read the previous value.
void record_region_passes(VkCommandBuffer cb, detail::ProcessorAccess& a,
                          const detail::RegionPlan& plan, const RegionRequest& request,
                          const RegionTextures& t, const RegionSets& sets, const RegionUniforms& u,
                          const detail::Buffer& staging) {
  const GpuPipelines& pl = a.pipelines();
  // Contents need not survive between frames, so pooled textures start from UNDEFINED too.
  for (const RegionTextures::Slot& s : t.slots)
    if (s.texture) detail::to_general(cb, *s.texture);
  detail::update_buffer(cb, a.resample_params(), &u.resample, sizeof u.resample);
  detail::bind_and_dispatch(cb, pl.resample, *sets.resample, groups(plan.padded_w, 8),
                            groups(plan.padded_h, 8));
  detail::full_barrier(cb);
  // Advances only for blurs that exist. With sharpness and structure active, sets 0 and 1 serve
  // sharpness, clarity is skipped, and sets 2 and 3 serve structure.
  std::size_t pair = 0;
  const std::pair<int, std::uint32_t> blurs[] = {{kSharpness, plan.sharpness_radius},
                                                 {kClarity, plan.clarity_radius},
                                                 {kStructure, plan.structure_radius}};
  for (auto [b, radius] : blurs) {
    if (!t.slots[b].texture) continue;
    const detail::BlurParams bp = detail::blur_params(radius);
    // Recorded into the command buffer because each blur has its own radius in the same buffer;
    // writing them all from the CPU before submission would leave only the last one for every
    // pass.
    detail::update_buffer(cb, a.blur_params(), &bp, detail::blur_params_bytes(bp));
    detail::record_blur_passes(cb, pl, *sets.blurs[pair], *sets.blurs[pair + 1], plan.padded_w,
                               plan.padded_h);
    pair += 2;
    // The next blur overwrites the ping-pong texture just read, and the main pass samples the
    // result just written, so both must wait for these writes.
    detail::full_barrier(cb);
  }
  if (u.haze_plane)
    detail::update_buffer(cb, a.haze_plane(), u.haze_plane.get(), sizeof(HazePlane));
  detail::update_buffer(cb, a.adjustments(), &u.block, sizeof u.block);
  detail::update_buffer(cb, a.frame_params(), &u.frame, sizeof u.frame);
  // Dispatched over the output size, not the padded one. The pipeline is chosen from the very
  // block uploaded above, so the stages it runs agree with the values it reads.
  detail::bind_and_dispatch(cb, detail::main_pipeline(a, detail::main_stages(u.block)), *sets.main,
                            groups(request.out_w, 8), groups(request.out_h, 8));
  detail::full_barrier(cb);
  detail::record_output_readback(cb, a, *t.slots[kOutput].texture, staging, request.out_w,
                                 request.out_h, sets.histogram ? &*sets.histogram : nullptr,
                                 histogram_stride(request.out_w, request.out_h));
}

// Only logs; the caller still returns the error.
void log_region_error(const RegionRequest& request, const GpuError& err) {
  switch (err.kind) {
    case GpuError::Kind::OutOfMemory:
      ZV_ERROR(kTarget, "[GPU] OOM pendant render_region {}: {}", to_string(request), err.text);
      break;
    case GpuError::Kind::Validation:
      ZV_ERROR(kTarget, "[GPU] Validation pendant render_region {}: {}", to_string(request),
               err.text);
      break;
    case GpuError::Kind::Other:
      ZV_ERROR(kTarget, "[GPU] Erreur pendant render_region {}: {}", to_string(request), err.text);
      break;
  }
}

// Valid only after the submission has completed without error, since it reads the staging buffer
// and the histogram bins from the CPU.
RegionOutput region_output(detail::ProcessorAccess& a, const RegionRequest& request,
                           const detail::RegionPlan& plan, const detail::Buffer& staging,
                           Clock::time_point start) {
  RegionOutput out;
  out.width = request.out_w;
  out.height = request.out_h;
  out.scale = plan.scale;
  out.mip_level = plan.mip_level;
  out.apron = plan.apron;
  out.pixels = detail::read_rows(staging, request.out_w, request.out_h, 4);
  if (request.compute_histogram) out.histogram = detail::read_histogram(a);
  // Taken after the rows and histogram are read back, so the time covers the CPU copy as well as
  // the GPU work.
  out.render_ms = ms_since(start);
  ZV_DEBUG(kTarget,
           "[Pipeline] kind=region src=({:.1},{:.1} {:.1}x{:.1}) out={}x{} scale={:.4} mip={} "
           "apron={} identity={} hist={} t_ms={}",
           request.src_x, request.src_y, request.src_w, request.src_h, request.out_w, request.out_h,
           plan.scale, plan.mip_level, plan.apron, plan.identity, request.compute_histogram,
           out.render_ms);
  return out;
}

}  // namespace

// Synchronous: the GPU has finished by the time it returns. Once textures are acquired, failures
// fall through to the release step instead of returning at once, so the pool gets its textures
// back on that path too.
GpuResult<RegionOutput> render_region(GpuProcessor& p, const ResidentSource& source,
                                      const RegionRequest& request,
                                      const AllAdjustments& adjustments,
                                      std::span<const VkImageView> masks) {
  const auto start = Clock::now();
  detail::ProcessorAccess a{p};
  const std::uint32_t max = a.max_texture_side();
  if (auto err = check_region_request(request, max)) return *err;

  const detail::RegionPlan plan =
      detail::plan_region(request, source.width, source.height, source.mip_count, adjustments,
                          static_cast<std::uint32_t>(masks.size()), max);
  const VulkanHandles& vk = a.vk();
  TexturePool& pool = p.texture_pool();
  ErrorScope scope;

  RegionTextures textures;
  acquire_region_textures(textures, pool, vk, plan, request);
  const std::uint32_t row_stride = detail::staging_row_stride(request.out_w);
  // Rows use the staging stride, which read_rows later reduces to the image's own width. Widening
  // to VkDeviceSize keeps the product from wrapping in 32 bits.
  auto staging = detail::make_buffer(vk, "Region Staging", VkDeviceSize{row_stride} * request.out_h,
                                     VK_BUFFER_USAGE_TRANSFER_DST_BIT, scope);
  const RegionUniforms uniforms = region_uniforms(adjustments, plan, source, request);

  RegionSets sets;
  // Relies on finish() continuing to report an error once seen: this check, the one before
  // recording and the final one must all agree, or `staging` could be dereferenced after a failed
  // allocation.
  if (!scope.finish())
    bind_region_sets(sets, a, source, textures, masks, plan, request.compute_histogram, scope);
  OneShot once(vk.device, a.command_pool());
  if (!scope.finish()) {
    if (VkCommandBuffer cb = once.begin(scope)) {
      record_region_passes(cb, a, plan, request, textures, sets, uniforms, *staging);
      once.submit_and_wait(vk.queue, scope);
    }
  }
  // The work has finished (or never started): the textures can go back, whatever the outcome.
  sets.resample.reset();
  sets.main.reset();
  sets.histogram.reset();
  sets.blurs.clear();
  // Visits every slot, including unwanted ones, whose texture pointer is null.
  for (RegionTextures::Slot& s : textures.slots)
    release_pooled_texture(pool, *s.key, std::move(s.texture));

  if (auto err = scope.finish()) {
    log_region_error(request, *err);
    return *err;
  }
  return region_output(a, request, plan, *staging, start);
}

}  // namespace zv::gpu
