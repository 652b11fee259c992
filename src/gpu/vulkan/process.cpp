// The full-frame render: 8-bit pixels uploaded as they are, the edge-aware blurs the block
// needs, the main pass, and the read-back with an optional histogram. Also the mask uploads.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "full_frame.h"
#include "half_float.h"
#include "main_stages.h"
#include "zelvio/core/log.h"
#include "zelvio/gpu/model/haze.h"
#include "zelvio/gpu/vulkan/gpu_processor.h"

namespace zv::gpu {

namespace detail {

// Tells which of the three blur textures the render has to produce, for the photo or for a mask.
// Noise reduction borrows them as well: with luma_noise_reduction at 20 and every other setting at
// zero, the sharpness blur alone is made, while color_noise_reduction asks for the clarity blur.
NeededBlurs needed_blurs(const AllAdjustments& block, std::uint32_t mask_count) {
  const GlobalAdjustments& g = block.global;
  NeededBlurs n;
  n.sharpness = g.sharpness != 0 || g.luma_noise_reduction > 0;
  n.clarity = g.clarity != 0 || g.centre != 0 || g.color_noise_reduction > 0;
  n.structure = g.structure != 0;
  // The count may be larger than the number of slots a render reads, so it is capped before it is
  // used as an index.
  const std::uint32_t masks = std::min<std::uint32_t>(mask_count, kMaxMasks);
  for (std::uint32_t i = 0; i < masks; ++i) {
    const MaskAdjustments& m = block.mask_adjustments[i];
    n.sharpness = n.sharpness || m.sharpness != 0;
    n.clarity = n.clarity || m.clarity != 0;
    n.structure = n.structure || m.structure != 0;
  }
  return n;
}

// Decides whether frame_block must fill the haze plane. One mask with dehaze is enough, even when
// the photo itself has none, and negative amounts count.
bool needs_haze(const AllAdjustments& block, std::uint32_t mask_count) {
  if (block.global.dehaze != 0) return true;
  const std::uint32_t masks = std::min<std::uint32_t>(mask_count, kMaxMasks);
  for (std::uint32_t i = 0; i < masks; ++i)
    if (block.mask_adjustments[i].dehaze != 0) return true;
  return false;
}

// Rounds the scaled radius up to whole pixels, with a floor of 1: base 8 at scale 2.5 gives 20,
// while base 2 at scale 0.3 gives 0.6 and so 1.
std::uint32_t blur_radius(float base, float scale) {
  const float r = std::ceil(base * scale);
  // Written as a negation so that NaN, which fails every ordered comparison, lands here along with
  // zero and negative products.
  if (!(r >= 1.0f)) return 1;
  // Casting a float of 2^32 or more to a 32-bit integer is undefined behaviour, so such values
  // saturate first.
  if (r >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// Only records the copy: the staging buffer and the texture must both stay alive until the command
// buffer has finished executing.
void record_upload(VkCommandBuffer cb, const Buffer& staging, const Texture& t,
                   VkImageLayout layout) {
  // Starting from the undefined layout lets the old contents go, which costs nothing here because
  // the copy rewrites the whole of level 0.
  const auto to_dst =
      image_barrier(t.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                    VK_ACCESS_TRANSFER_WRITE_BIT);
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                       nullptr, 0, nullptr, 1, &to_dst);
  // The row length and image height stay zero, which Vulkan reads as tightly packed. The staging
  // rows must therefore have no padding, unlike those of the read-back buffer.
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {t.extent.width, t.extent.height, 1};
  vkCmdCopyBufferToImage(cb, staging.buffer, t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                         &region);
  // Makes the copied texels visible to compute shaders and to later copies, and leaves the texture
  // in the layout the caller is going to bind it with.
  const auto to_use = image_barrier(t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, layout,
                                    VK_ACCESS_TRANSFER_WRITE_BIT,
                                    VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT);
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                       nullptr, 0, nullptr, 1, &to_use);
}

// Makes a texture and fills it in a submission of its own. `bytes` must hold `size` readable
// bytes, enough for the whole extent without row padding. Null means that a step failed.
std::unique_ptr<Texture> upload_texture(const ProcessorAccess& a, ErrorScope& scope,
                                        const char* label, VkFormat format, std::uint32_t width,
                                        std::uint32_t height, VkImageUsageFlags usage,
                                        const void* bytes, VkDeviceSize size,
                                        VkImageLayout layout) {
  auto t = make_texture(a.vk(), label, VK_IMAGE_TYPE_2D, format, {width, height, 1},
                        usage | VK_IMAGE_USAGE_TRANSFER_DST_BIT, scope);
  if (!t) return nullptr;
  auto staging =
      make_buffer(a.vk(), "Upload Staging Buffer", size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, scope);
  if (!staging) return nullptr;
  std::memcpy(staging->mapped, bytes, size);
  OneShot once(a.vk().device, a.command_pool());
  VkCommandBuffer cb = once.begin(scope);
  if (!cb) return nullptr;
  record_upload(cb, *staging, *t, layout);
  // The wait is what allows the staging buffer to be destroyed on return: the GPU has finished
  // reading it by then.
  if (!once.submit_and_wait(a.vk().queue, scope)) return nullptr;
  return t;
}

// Blurs along rows from `src` into `ping`, then along columns from `ping` into `dst`. `ping` is
// scratch space. Because the call waits for the GPU, the next pair can reuse both `ping` and the
// shared parameter buffer.
bool run_blur_pair(const ProcessorAccess& a, ErrorScope& scope, VkImageView src,
                   const Texture& ping, const Texture& dst, const BlurParams& params) {
  // Two sets are needed because `ping` is the output of the first pass and the input of the
  // second.
  DescriptorSet h(a, a.pipelines().blur_layout, scope);
  DescriptorSet v(a, a.pipelines().blur_layout, scope);
  if (!h || !v) return false;
  h.sampled(0, src).storage_image(1, ping.view).uniform(2, a.blur_params()).commit();
  v.sampled(0, ping.view).storage_image(1, dst.view).uniform(2, a.blur_params()).commit();
  OneShot once(a.vk().device, a.command_pool());
  VkCommandBuffer cb = once.begin(scope);
  if (!cb) return false;
  const std::uint32_t w = dst.extent.width, rows = dst.extent.height;
  // Orders this pair after the uploads and passes before it, and its parameter write after the
  // previous pair's reads.
  full_barrier(cb);
  update_buffer(cb, a.blur_params(), &params, blur_params_bytes(params));
  record_blur_passes(cb, a.pipelines(), h, v, w, rows);
  return once.submit_and_wait(a.vk().queue, scope);
}

void record_blur_passes(VkCommandBuffer cb, const GpuPipelines& pl, const DescriptorSet& h,
                        const DescriptorSet& v, std::uint32_t width, std::uint32_t height) {
  // The shaders' own shape: runs of 8 pixels along the blurred axis, 64 invocations a group.
  constexpr std::uint32_t kRun = 8, kGroup = 64;
  const auto groups = [](std::uint32_t n, std::uint32_t per) { return (n + per - 1) / per; };
  // Each group covers up to 64 runs of one row. For 1000x750, the width makes 125 runs, hence 2
  // groups across, by 750 rows.
  bind_and_dispatch(cb, pl.horizontal_blur, h, groups(groups(width, kRun), kGroup), height);
  // The vertical pass samples what the horizontal one has just written to the intermediate
  // texture.
  full_barrier(cb);
  // Here the runs go down the columns: 1000x750 takes 16 groups of 64 columns by 94 runs of 8
  // rows.
  bind_and_dispatch(cb, pl.vertical_blur, v, groups(width, kGroup), groups(height, kRun));
}

// Fills bindings 0 to 21 of the main layout, putting placeholders where the render has no texture,
// so that no binding is left unset. `masks` must hold at least `used_masks` views; process ensures
// this through the count that frame_block caps.
void bind_main_pass(DescriptorSet& set, const ProcessorAccess& a, VkImageView input,
                    VkImageView output, std::span<const VkImageView> masks,
                    std::uint32_t used_masks, const std::array<const Texture*, 3>& blurs) {
  constexpr VkImageLayout kReadOnly = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  set.sampled(0, input).storage_image(1, output).storage_buffer(2, a.adjustments());
  for (std::uint32_t i = 0; i < kMaxMasks; ++i)
    set.sampled(3 + i, i < used_masks ? masks[i] : a.placeholder_mask_view(), kReadOnly);
  set.sampled(14, a.placeholder_lut_view(), kReadOnly).sampler(15, a.default_sampler());
  // The order is sharpness, clarity, structure, at bindings 16, 17 and 18. A null entry means that
  // blur was not made. The real blurs rest in the general layout, so only the placeholder is bound
  // as read-only.
  for (std::uint32_t b = 0; b < 3; ++b) {
    if (blurs[b])
      set.sampled(16 + b, blurs[b]->view);
    else
      set.sampled(16 + b, a.placeholder_view(), kReadOnly);
  }
  set.uniform(19, a.frame_params())
      .sampler(20, a.mask_sampler())
      .storage_buffer(21, a.haze_plane())
      .commit();
}

// Bytes per row of the read-back buffer, rounded up to a multiple of 256: a width of 1001 needs
// 4004 bytes and gets 4096, while 1024 needs exactly 4096 and has no padding.
std::uint32_t staging_row_stride(std::uint32_t width) { return (width * 4 + 255) / 256 * 256; }

// Pixels to sampled pixels, then to groups of 16, both rounded up: 4000 pixels at a stride of 3
// give 1334 samples and 84 groups. `stride` must not be zero.
std::uint32_t histogram_groups(std::uint32_t n, std::uint32_t stride) {
  return std::max<std::uint32_t>(1, ((n + stride - 1) / stride + 15) / 16);
}

// Records the copy of the output and, given a histogram set, the counting pass. The output must be
// in the general layout, with the main pass's writes already ordered before these commands by the
// caller's barrier.
void record_output_readback(VkCommandBuffer cb, const ProcessorAccess& a, const Texture& output,
                            const Buffer& staging, std::uint32_t width, std::uint32_t height,
                            const DescriptorSet* histogram_set, std::uint32_t stride) {
  VkBufferImageCopy copy{};
  // Vulkan counts this length in texels, not bytes: for a width of 1001 it is 4096 / 4 = 1024.
  copy.bufferRowLength = staging_row_stride(width) / 4;
  copy.bufferImageHeight = height;
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {width, height, 1};
  vkCmdCopyImageToBuffer(cb, output.image, VK_IMAGE_LAYOUT_GENERAL, staging.buffer, 1, &copy);
  if (histogram_set) {
    const VkBufferCopy whole{0, 0, kHistogramBytes};
    // The bins buffer is reused from one render to the next, so the old counts are overwritten
    // with zeros before counting.
    vkCmdCopyBuffer(cb, a.histogram_zero().buffer, a.histogram_bins().buffer, 1, &whole);
    const HistogramParams params{width, height, stride, 0};
    update_buffer(cb, a.histogram_params(), &params, sizeof params);
    // The counting pass must see the cleared bins and the new parameters.
    full_barrier(cb);
    bind_and_dispatch(cb, a.pipelines().histogram, *histogram_set, histogram_groups(width, stride),
                      histogram_groups(height, stride));
    // The counts must be complete before they are copied out.
    full_barrier(cb);
    vkCmdCopyBuffer(cb, a.histogram_bins().buffer, a.histogram_staging().buffer, 1, &whole);
  }
  // Waiting for the submission does not by itself make the copied bytes visible to the CPU; this
  // barrier does so for the mapped staging buffers.
  memory_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
}

// Writes four bytes per pixel to `rgba`, which must have room for them; RGB input gets an opaque
// alpha.
void fill_rgba(std::span<const std::uint8_t> pixels, bool rgb, std::uint8_t* rgba) {
  // The work is counted in output bytes, so that a chunk of whole groups of four is a chunk of
  // whole pixels: 300 bytes of RGB make 100 pixels and 400 values.
  const std::size_t values = rgb ? pixels.size() / 3 * 4 : pixels.size();
  // The staging memory is fresh: touching it costs page faults, which the threads share.
  for_each_chunk(values, values, half_conversion_threads(), [&](std::size_t start, std::size_t m) {
    if (!rgb) {
      std::memcpy(rgba + start, pixels.data() + start, m);
      return;
    }
    // Chunks start on a multiple of 4, so the division is exact and no two threads write the same
    // pixel. A chunk starting at value 400 begins at pixel 100, which is byte 300 of the RGB
    // input.
    for (std::size_t i = start / 4; i < (start + m) / 4; ++i) {
      std::memcpy(&rgba[i * 4], &pixels[i * 3], 3);
      rgba[i * 4 + 3] = 255;
    }
  });
}

// Copies the picture out of the mapped read-back buffer without the row padding and, with
// `channels` at 3, without the alpha. The GPU must have finished writing the buffer.
std::vector<std::uint8_t> read_rows(const Buffer& staging, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t channels) {
  const std::size_t row = std::size_t{width} * 4;
  const std::size_t stride = staging_row_stride(width);
  const auto* mapped = static_cast<const std::uint8_t*>(staging.mapped);
  // Padding is stripped only when there is some; otherwise the rows go in one piece.
  if (row == stride && channels == 4) return {mapped, mapped + row * height};
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * channels);
  // Counted in RGBA values even for an RGB result, because chunks are cut to whole pixels of four.
  const std::size_t values = std::size_t{width} * height * 4;
  for_each_chunk(values, values, half_conversion_threads(), [&](std::size_t start, std::size_t m) {
    // A chunk may begin and end in the middle of a row, so each turn copies up to the end of the
    // row or of the chunk, whichever comes first. With a width of 1001, pixel 1500 is x = 499 of
    // row 1, and at most 502 pixels follow before the next row.
    for (std::size_t p = start / 4; p < (start + m) / 4;) {
      const std::size_t y = p / width, x = p % width;
      const std::size_t n = std::min<std::size_t>(width - x, (start + m) / 4 - p);
      // The source steps by the padded stride, while the destination is packed.
      const std::uint8_t* src = mapped + y * stride + x * 4;
      std::uint8_t* dst = pixels.data() + p * channels;
      if (channels == 4) {
        std::memcpy(dst, src, n * 4);
      } else {
        for (std::size_t i = 0; i < n; ++i) std::memcpy(dst + i * channels, src + i * 4, channels);
      }
      p += n;
    }
  });
  return pixels;
}

GpuHistogram read_histogram(const ProcessorAccess& a) {
  // Room for four sets of 256 counts; kHistogramBytes must not exceed these 4096 bytes.
  std::uint32_t counts[1024];
  std::memcpy(counts, a.histogram_staging().mapped, kHistogramBytes);
  return histogram_from_counts(counts);
}

}  // namespace detail

namespace {

constexpr const char* kTarget = "zelvio_lib::gpu::gpu_processor";
using Clock = std::chrono::steady_clock;
using detail::DescriptorSet;
using detail::ErrorScope;
using detail::OneShot;
using detail::Texture;

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The debug lines that the render also writes to standard error.
void debug_line_with_stderr(const std::string& line) {
  ZV_INFO(kTarget, "{}", line);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Pixel (x, y) of an RGBA image whose rows are `row` pixels apart.
template <class T, class Show>
std::string sample(std::span<const T> px, std::uint32_t w, std::uint32_t h, std::uint32_t row,
                   std::uint32_t x, std::uint32_t y, Show show) {
  // Tested before the coordinates are used: for an empty image log_samples passes w - 1 and h - 1,
  // which wrap around to huge values.
  if (w == 0 || h == 0) return "None";
  const std::size_t i = (std::size_t{y} * row + x) * 4;
  // A buffer too short for the pixel gives "None" instead of a read past its end.
  if (i + 4 > px.size()) return "None";
  return fmt::format("Some[{}, {}, {}, {}]", show(px[i]), show(px[i + 1]), show(px[i + 2]),
                     show(px[i + 3]));
}

// Takes the first, centre and last pixels: for 1001x751 these are (0, 0), (500, 375) and (1000,
// 750). `show` turns a channel value into something that can be formatted.
template <class T, class Show>
void log_samples(const char* label, const char* kind, std::span<const T> px, std::uint32_t w,
                 std::uint32_t h, std::uint32_t row, Show show) {
  debug_line_with_stderr(
      fmt::format("[GPU Debug] {} | samples {} topLeft={} center={} bottomRight={}", label, kind,
                  sample(px, w, h, row, 0, 0, show), sample(px, w, h, row, w / 2, h / 2, show),
                  sample(px, w, h, row, w - 1, h - 1, show)));
}

void log_samples_u8(const char* label, std::span<const std::uint8_t> px, std::uint32_t w,
                    std::uint32_t h, std::uint32_t row) {
  log_samples(label, "u8", px, w, h, row, [](std::uint8_t v) { return unsigned{v}; });
}

// The problem a scope caught, logged as the render reports it.
GpuError scope_failure(const ErrorScope& scope, std::uint32_t w, std::uint32_t h) {
  auto caught = scope.finish();
  // A step can report failure with nothing caught in the scope; the caller still gets an error,
  // with a general text.
  GpuError err = caught ? *caught : GpuError::other("Erreur GPU sans détail");
  if (err.kind == GpuError::Kind::OutOfMemory)
    ZV_ERROR(kTarget, "[GPU] OOM capturé pendant process() {}x{}: {}", w, h, err.text);
  else if (err.kind == GpuError::Kind::Validation)
    ZV_ERROR(kTarget, "[GPU] Erreur de validation capturée pendant process() {}x{}: {}", w, h,
             err.text);
  return err;
}

// Each pixel centre to its normalised position: u = x / w + 0.5 / w.
template <class Block>
void set_full_frame_uv(Block& b, std::uint32_t w, std::uint32_t h) {
  // For a width of 4 the scale is 0.25 and the offset 0.125, so pixels 0 to 3 map to 0.125, 0.375,
  // 0.625 and 0.875. A zero size is taken as 1 to avoid dividing by zero.
  const float fw = static_cast<float>(w ? w : 1), fh = static_cast<float>(h ? h : 1);
  b.uv_sx = 1.0f / fw;
  b.uv_sy = 1.0f / fh;
  b.uv_ox = 0.5f / fw;
  b.uv_oy = 0.5f / fh;
}

// A blur texture is written as a storage image by one pass and sampled by a later one.
constexpr VkImageUsageFlags kBlurUsage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;

// The block as the main pass reads it: masks and haze sampled at each pixel centre. The haze plane
// goes straight into its mapped buffer, since no render of this processor is in flight.
std::unique_ptr<AllAdjustments> frame_block(const detail::ProcessorAccess& a,
                                            const AllAdjustments& adjustments,
                                            std::span<const std::uint8_t> pixels,
                                            std::uint32_t width, std::uint32_t height,
                                            std::size_t mask_views, const HazeEstimate* haze) {
  // The changes below go to a copy, so the caller's adjustments are left alone.
  auto block = std::make_unique<AllAdjustments>(adjustments);
  // A mask without a view cannot be bound, so the smaller count wins: 5 masks in the block with 3
  // views give 3. The rest of the render uses this reduced count.
  const auto mask_count =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(block->mask_count, mask_views));
  block->mask_count = mask_count;
  const std::uint32_t used_masks = std::min<std::uint32_t>(mask_count, kMaxMasks);
  for (std::uint32_t i = 0; i < used_masks; ++i)
    set_full_frame_uv(block->mask_adjustments[i], width, height);

  if (detail::needs_haze(*block, mask_count)) {
    // Declared outside the inner block because `e` may point at it until the plane has been
    // copied.
    HazeEstimate estimated;
    const HazeEstimate* e = haze;
    if (!e) {
      estimated = estimate_haze_plane(pixels.data(), pixels.size(), width, height);
      e = &estimated;
    }
    auto* plane = static_cast<float*>(a.haze_plane().mapped);
    // Cleared first, so that a plane smaller than the buffer is followed by zeros and not by cells
    // of an earlier render. The copy is capped at kHazePlaneCells, whatever the size of the
    // estimate.
    std::memset(plane, 0, sizeof(HazePlane));
    std::memcpy(plane, e->plane.data(), std::min(e->plane.size(), kHazePlaneCells) * sizeof(float));
    block->haze.air = e->air;
    block->haze.plane_w = static_cast<float>(e->plane_w);
    block->haze.plane_h = static_cast<float>(e->plane_h);
    block->haze._hz0 = 0;
    set_full_frame_uv(block->haze, width, height);
  }
  return block;
}

void log_process_start(const AllAdjustments& block, std::uint32_t width, std::uint32_t height,
                       std::size_t input_bytes) {
  ZV_INFO(kTarget, "[GPU Debug] process() start | dims={}x{} inputBytes={} maskCount={}", width,
          height, input_bytes, block.mask_count);
  const GlobalAdjustments& g = block.global;
  ZV_INFO(kTarget,
          "[GPU Debug] process() ajustements | exp={} bright={} contrast={} sat={} vib={} "
          "temp={} tint={} high={} shad={} white={} black={} sharp={} clarity={} "
          "structure={} centre={}",
          g.exposure, g.brightness, g.contrast, g.saturation, g.vibrance, g.temperature, g.tint,
          g.highlights, g.shadows, g.whites, g.blacks, g.sharpness, g.clarity, g.structure,
          g.centre);
}

// What one full-frame render holds on the device; a step that fails leaves the scope's error.
struct FrameResources {
  std::uint32_t width = 0, height = 0;
  // A blur texture left null was not needed, and later steps skip it on that basis. `ping` is
  // shared by the blur pairs.
  std::unique_ptr<Texture> input, ping, sharpness, clarity, structure, output;
  std::unique_ptr<detail::Buffer> input_staging, output_staging;
};

// Creates the textures and fills the input staging buffer, but submits nothing. It stops at the
// first failure; whatever was already made stays in `r` and is released with it.
bool allocate_frame(FrameResources& r, const VulkanHandles& vk,
                    std::span<const std::uint8_t> pixels, bool rgb,
                    const detail::NeededBlurs& needed, ErrorScope& scope) {
  const VkExtent3D extent{r.width, r.height, 1};
  auto make = [&](const char* label, VkFormat format, VkImageUsageFlags usage) {
    return detail::make_texture(vk, label, VK_IMAGE_TYPE_2D, format, extent, usage, scope);
  };
  // The 8-bit pixels go up as they are: sampling widens them, with no copy on this side.
  r.input = make("Input Texture", VK_FORMAT_R8G8B8A8_UNORM,
                 VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
  if (!r.input) return false;
  const VkDeviceSize input_bytes = VkDeviceSize{r.width} * r.height * 4;
  r.input_staging = detail::make_buffer(vk, "Input Staging Buffer", input_bytes,
                                        VK_BUFFER_USAGE_TRANSFER_SRC_BIT, scope);
  if (!r.input_staging) return false;
  auto* staged = static_cast<std::uint8_t*>(r.input_staging->mapped);
  detail::fill_rgba(pixels, rgb, staged);
  log_samples_u8("INPUT RGBA", {staged, std::size_t(input_bytes)}, r.width, r.height, r.width);

  struct Wanted {
    bool needed;
    const char* label;
    std::unique_ptr<Texture>* out;
  };
  // The intermediate texture comes first, since any blur at all needs it; each of the others
  // follows its own flag.
  const Wanted wanted[] = {{needed.any(), "Ping Pong", &r.ping},
                           {needed.sharpness, "Sharpness Blur", &r.sharpness},
                           {needed.clarity, "Clarity Blur", &r.clarity},
                           {needed.structure, "Structure Blur", &r.structure}};
  for (const Wanted& w : wanted) {
    if (!w.needed) continue;
    *w.out = make(w.label, VK_FORMAT_R16G16B16A16_SFLOAT, kBlurUsage);
    if (!*w.out) return false;
  }
  // The main pass writes this texture as a storage image, the histogram pass samples it and the
  // read-back copies from it, hence the three usages.
  r.output = make(
      "Output Texture", VK_FORMAT_R8G8B8A8_UNORM,
      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT);
  return r.output != nullptr;
}

// The input copied up and every texture put in the general layout; the staging copy then goes.
bool upload_frame(FrameResources& r, const detail::ProcessorAccess& a, ErrorScope& scope) {
  const VulkanHandles& vk = a.vk();
  OneShot once(vk.device, a.command_pool());
  VkCommandBuffer cb = once.begin(scope);
  if (!cb) return false;
  // The input stays in the general layout, where the blurs and the main pass sample it.
  detail::record_upload(cb, *r.input_staging, *r.input, VK_IMAGE_LAYOUT_GENERAL);
  for (const Texture* t :
       {r.ping.get(), r.sharpness.get(), r.clarity.get(), r.structure.get(), r.output.get()})
    if (t) detail::to_general(cb, *t);
  if (!once.submit_and_wait(vk.queue, scope)) return false;
  // The wait above has ended the GPU's use of this buffer, so its memory is given back before the
  // read-back buffer is allocated.
  r.input_staging.reset();
  return true;
}

bool run_frame_blurs(FrameResources& r, const detail::ProcessorAccess& a, ErrorScope& scope) {
  const auto t3 = Clock::now();
  // Radii follow the shorter side, relative to 1080 pixels. For 4000x3000 the scale is about 2.78,
  // and the bases 2, 8 and 40 become radii of 6, 23 and 112.
  const float scale = static_cast<float>(std::min(r.width, r.height)) / 1080.0f;
  const std::pair<Texture*, float> pairs[] = {
      {r.sharpness.get(), 2.0f}, {r.clarity.get(), 8.0f}, {r.structure.get(), 40.0f}};
  for (const auto& [dst, base] : pairs) {
    if (!dst) continue;
    const detail::BlurParams params = detail::blur_params(detail::blur_radius(base, scale));
    // Every pair starts from the input and not from the previous blur, so the results do not
    // depend on each other, and only `ping` is overwritten in between.
    if (!detail::run_blur_pair(a, scope, r.input->view, *r.ping, *dst, params)) return false;
  }
  ZV_INFO(kTarget, "[GPU Debug] Blurs terminés en {}ms | sharpness={} clarity={} structure={}",
          ms_since(t3), r.sharpness != nullptr, r.clarity != nullptr, r.structure != nullptr);
  return true;
}

// The main pass and the read-back (with the histogram when asked) in one submission.
bool run_main_pass(FrameResources& r, const detail::ProcessorAccess& a, DescriptorSet& main_set,
                   const ComputePipeline& main_pipeline, const AllAdjustments& block,
                   bool compute_histogram, ErrorScope& scope) {
  const auto t4 = Clock::now();
  const VulkanHandles& vk = a.vk();
  const std::uint32_t width = r.width, height = r.height;
  const std::uint32_t row_stride = detail::staging_row_stride(width);
  r.output_staging =
      detail::make_buffer(vk, "Output Staging Buffer", VkDeviceSize{row_stride} * height,
                          VK_BUFFER_USAGE_TRANSFER_DST_BIT, scope);
  if (!r.output_staging) return false;

  std::uint32_t stride = 1, groups_x = 1, groups_y = 1;
  // Lives to the end of the function, since the recorded commands use the set until the submission
  // has completed.
  std::optional<DescriptorSet> histogram_set;
  if (compute_histogram) {
    stride = histogram_stride(width, height);
    groups_x = detail::histogram_groups(width, stride);
    groups_y = detail::histogram_groups(height, stride);
    histogram_set.emplace(a, a.pipelines().histogram_layout, scope);
    if (!*histogram_set) return false;
    histogram_set->sampled(0, r.output->view)
        .storage_buffer(1, a.histogram_bins())
        .uniform(2, a.histogram_params())
        .commit();
  }

  const FrameParams frame{static_cast<float>(width), static_cast<float>(height), 0, 0, 0, 0, 0, 0};
  OneShot once(vk.device, a.command_pool());
  VkCommandBuffer cb = once.begin(scope);
  if (!cb) return false;
  // Places this pass after the blur writes it samples, and its parameter updates after earlier
  // reads of the same buffers.
  detail::full_barrier(cb);
  detail::update_buffer(cb, a.adjustments(), &block, sizeof(AllAdjustments));
  detail::update_buffer(cb, a.frame_params(), &frame, sizeof frame);
  // One group per 8x8 block, rounded up so that the right and bottom edges are covered: a width of
  // 1001 takes 126 groups.
  detail::bind_and_dispatch(cb, main_pipeline, main_set, (width + 7) / 8, (height + 7) / 8);
  // The copy and the histogram must see the finished output.
  detail::full_barrier(cb);
  detail::record_output_readback(cb, a, *r.output, *r.output_staging, width, height,
                                 histogram_set ? &*histogram_set : nullptr, stride);
  const bool done = once.submit_and_wait(vk.queue, scope);
  ZV_INFO(kTarget, "[GPU Debug] Pass principal + copy_to_buffer{} soumis en {}ms",
          compute_histogram
              ? fmt::format(" + histogram(stride={}, dispatch={}x{})", stride, groups_x, groups_y)
              : std::string(),
          ms_since(t4));
  // An error held by the scope fails the render even when the submission itself completed.
  return done && !scope.finish();
}

// Must follow a successful run_main_pass, whose wait makes the mapped rows and counts ready to
// read.
ProcessOutput read_frame(FrameResources& r, const detail::ProcessorAccess& a, bool rgb,
                         bool compute_histogram) {
  const auto t5 = Clock::now();
  const std::uint32_t row_stride = detail::staging_row_stride(r.width);
  ProcessOutput out;
  out.pixels = detail::read_rows(*r.output_staging, r.width, r.height, rgb ? 3 : 4);
  ZV_INFO(kTarget, "[GPU Debug] Readback terminé en {}ms", ms_since(t5));
  // From the read-back rows themselves: an RGB result has already lost its alpha.
  log_samples_u8("OUTPUT RGBA",
                 {static_cast<const std::uint8_t*>(r.output_staging->mapped),
                  std::size_t{row_stride} * r.height},
                 r.width, r.height, row_stride / 4);
  // Released only now, because the samples logged above were read straight from its mapped memory.
  r.output_staging.reset();
  if (compute_histogram) out.histogram = detail::read_histogram(a);
  return out;
}

}  // namespace

// Checks the input, prepares the block, then allocates, uploads, blurs, runs the main pass and
// reads back, in that order. Each submission is waited for before the next step, which is what
// lets the steps share the processor's buffers.
GpuResult<ProcessOutput> process(GpuProcessor& p, std::span<const std::uint8_t> pixels,
                                 std::uint32_t width, std::uint32_t height,
                                 const AllAdjustments& adjustments, bool compute_histogram,
                                 std::span<const VkImageView> masks, const HazeEstimate* haze) {
  const std::uint64_t count = std::uint64_t{width} * height;
  // The layout follows from the size alone: for 100x50, 15000 bytes mean RGB and 20000 mean RGBA.
  const bool rgb = pixels.size() == count * 3;
  // The zero test is needed in its own right: an empty buffer for a 0x0 image would otherwise
  // match the RGB size.
  if (count == 0 || (!rgb && pixels.size() != count * 4))
    return GpuError::other(
        fmt::format("Tampon de {} octets pour {}x{}", pixels.size(), width, height));
  const detail::ProcessorAccess a{p};

  const std::unique_ptr<AllAdjustments> block =
      frame_block(a, adjustments, pixels, width, height, masks.size(), haze);
  const std::uint32_t mask_count = block->mask_count;
  const auto t0 = Clock::now();
  log_process_start(*block, width, height, pixels.size());

  const std::uint32_t max = a.max_texture_side();
  // Reported as out of memory, so that a caller handles an oversized image in the same way as a
  // lack of GPU memory.
  if (width > max || height > max)
    return GpuError::out_of_memory(
        fmt::format("Image {}x{} trop grande pour le GPU (max: {}x{})", width, height, max, max));

  const auto t2 = Clock::now();
  // Outlives the resources and the descriptor set declared after it, which are destroyed in
  // reverse order on every return path.
  ErrorScope scope;
  FrameResources r;
  r.width = width;
  r.height = height;
  if (!allocate_frame(r, a.vk(), pixels, rgb, detail::needed_blurs(*block, mask_count), scope) ||
      !upload_frame(r, a, scope))
    return scope_failure(scope, width, height);
  ZV_INFO(kTarget, "[GPU Debug] Ressources GPU prêtes en {}ms", ms_since(t2));
  if (!run_frame_blurs(r, a, scope)) return scope_failure(scope, width, height);

  // Declared after `r`, so the set is destroyed before the textures bound in it.
  DescriptorSet main_set(a, a.pipelines().main_layout, scope);
  if (!main_set) return scope_failure(scope, width, height);
  detail::bind_main_pass(main_set, a, r.input->view, r.output->view, masks,
                         std::min<std::uint32_t>(mask_count, kMaxMasks),
                         {r.sharpness.get(), r.clarity.get(), r.structure.get()});
  // A variant met for the first time is compiled here, before the pass is timed.
  const ComputePipeline main_pipeline = detail::main_pipeline(a, detail::main_stages(*block));
  if (!run_main_pass(r, a, main_set, main_pipeline, *block, compute_histogram, scope))
    return scope_failure(scope, width, height);

  ProcessOutput out = read_frame(r, a, rgb, compute_histogram);
  debug_line_with_stderr(
      fmt::format("[GPU Debug] process() total {}x{} en {}ms", width, height, ms_since(t0)));
  return out;
}

Result<MaskTexture> upload_mask_texture(GpuProcessor& p, std::span<const std::uint8_t> plane,
                                        std::uint32_t width, std::uint32_t height) {
  const std::uint64_t size = std::uint64_t{width} * height;
  // A plane longer than width x height is accepted, and the bytes past that size are not read.
  if (size == 0 || plane.size() < size) return fail("masque vide ou tronqué");
  const detail::ProcessorAccess a{p};
  ErrorScope scope;
  // Masks are bound read-only in every render, so they rest in that layout.
  auto texture = detail::upload_texture(a, scope, "Local Mask", VK_FORMAT_R8_UNORM, width, height,
                                        VK_IMAGE_USAGE_SAMPLED_BIT, plane.data(), size,
                                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  // The scope is read before the null test, so that a caught error gives its own text rather than
  // the general one.
  if (auto err = scope.finish()) return fail(err->message());
  if (!texture) return fail("masque non chargé");
  MaskTexture m;
  // The view is taken before the texture is moved from. It stays valid only as long as some copy
  // of the shared pointer keeps the texture alive.
  m.view = texture->view;
  m.texture = std::shared_ptr<Texture>(std::move(texture));
  m.width = width;
  m.height = height;
  return m;
}

}  // namespace zv::gpu
