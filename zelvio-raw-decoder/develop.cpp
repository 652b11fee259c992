#include "develop.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "blob.h"
#include "pixels.h"
#include "raw_image.h"

namespace zv::raw_decoder {

namespace {

// The camera's white and black levels, taken before the develop changes them.
struct Levels {
  float white = 65535.0f;
  float black = 0.0f;
};

Levels take_levels(const libraw_colordata_t& color) {
  Levels l;
  if (color.maximum > 0) l.white = static_cast<float>(color.maximum);
  // The first black level: the common part plus the first channel's and pattern's offsets.
  unsigned black = color.black + color.cblack[0];
  if (color.cblack[4] > 0 && color.cblack[5] > 0) black += color.cblack[6];
  l.black = static_cast<float>(black);
  return l;
}

// The as-shot multipliers relative to green, or neutral when the file has none (LibRaw leaves
// zeros or -1) or when its data are already balanced.
std::array<float, 3> white_balance(const libraw_colordata_t& color) {
  const float* m = color.cam_mul;
  for (int c = 0; c < 3; ++c) {
    if (!std::isfinite(m[c]) || m[c] <= 0.0f) return {1, 1, 1};
  }
  if (color.as_shot_wb_applied) return {1, 1, 1};
  return {m[0] / m[1], 1.0f, m[2] / m[1]};
}

// Camera to linear sRGB; LibRaw holds the identity when it knows no matrix for the camera.
std::array<std::array<float, 3>, 3> camera_to_srgb(const libraw_colordata_t& color) {
  std::array<std::array<float, 3>, 3> m{};
  for (int i = 0; i < 3; ++i) {
    for (int c = 0; c < 3; ++c) {
      if (!std::isfinite(color.rgb_cam[i][c])) return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
      m[i][c] = color.rgb_cam[i][c];
    }
  }
  return m;
}

// The library's integer develop clips at 65535, so it works in camera colour with unit
// multipliers and its saturation point at the top of the range: white then sits well below the
// clip and the float steps below apply balance and matrix with all the headroom above it.
void ask_for_camera_colour(libraw_output_params_t& o) {
  for (float& m : o.user_mul) m = 1.0f;
  o.use_camera_wb = 0;
  o.use_auto_wb = 0;
  o.output_color = 0;
  o.user_sat = 65535;
  o.adjust_maximum_thr = 0.0f;  // keep the file's white level, whatever the data reach
  o.highlight = 0;
  o.no_auto_bright = 1;
  o.half_size = 0;
  o.four_color_rgb = 0;
  o.user_qual = kDemosaicQuality;
}

// Pixels [begin, end) to bytes written from `out` on. `out` may be the chunk's own first pixel:
// pixel i's bytes then land before pixel i + 1, so nothing unread is overwritten.
template <class PixelToBytes>
void convert_range(const std::uint16_t (*image)[4], std::size_t begin, std::size_t end,
                   std::uint8_t* out, const PixelToBytes& to_bytes) {
  for (std::size_t i = begin; i < end; ++i, out += 3) to_bytes(image[i], out);
}

// Converts the developed image to blob bytes over its own memory, so the blob needs no second
// buffer of the image's size. Chunks convert in parallel, each into the start of its own input
// (3 bytes per pixel fit in the 8 it read), then slide down in order to close the gaps: a
// chunk's destination always lies below the next chunk's bytes.
template <class PixelToBytes>
std::uint8_t* convert_in_place(std::uint16_t (*image)[4], std::size_t count,
                               const PixelToBytes& to_bytes) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(image);
  constexpr std::size_t kMinChunk = 1 << 18;
  const std::size_t chunks = std::clamp<std::size_t>(
      count / kMinChunk, 1, std::max(1u, std::thread::hardware_concurrency()));
  auto first = [&](std::size_t k) { return count * k / chunks; };
  std::vector<std::thread> workers;
  workers.reserve(chunks);
  for (std::size_t k = 1; k < chunks; ++k) {
    auto work = [&, k] {
      convert_range(image, first(k), first(k + 1), bytes + 8 * first(k), to_bytes);
    };
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      work();  // no thread to be had: this one does it
    }
  }
  convert_range(image, 0, first(1), bytes, to_bytes);
  for (auto& w : workers) w.join();
  for (std::size_t k = 1; k < chunks; ++k) {
    std::memmove(bytes + 3 * first(k), bytes + 8 * first(k), 3 * (first(k + 1) - first(k)));
  }
  return bytes;
}

}  // namespace

Status decode_command(const std::string& input, const std::string& output) {
  auto loaded = load_raw_image(input);
  if (!loaded.ok()) return loaded.error();
  RawImage& raw = *loaded.value();

  const libraw_colordata_t& color = raw.imgdata.color;
  const Levels levels = take_levels(color);
  const auto wb = white_balance(color);
  const auto matrix = camera_to_srgb(color);

  ask_for_camera_colour(raw.imgdata.params);
  const int rc = raw.dcraw_process();
  if (rc != LIBRAW_SUCCESS) return Error{"develop_intermediate: " + raw.render(rc), std::nullopt};

  const int colors = raw.imgdata.idata.colors;
  if (colors != 1 && colors != 3) {
    return Error{"unsupported Intermediate variant (only ThreeColor and Monochrome are handled)",
                 std::nullopt};
  }
  const std::uint32_t width = raw.imgdata.sizes.iwidth;
  const std::uint32_t height = raw.imgdata.sizes.iheight;
  const std::size_t count = static_cast<std::size_t>(width) * height;

  // Developed value / applied scale = raw - black; over the span, white becomes 1.
  const float span = level_span(levels.white, levels.black);
  const auto& scale = raw.applied_scale();
  const Srgb8Encoder& encode = srgb8_encoder();
  const std::uint8_t* pixels;
  if (colors == 1) {
    const float k = 1.0f / (scale[0] * span);
    pixels = convert_in_place(raw.imgdata.image, count,
                              [k, &encode](const std::uint16_t* px, std::uint8_t* out) {
                                out[0] = out[1] = out[2] = encode(static_cast<float>(px[0]) * k);
                              });
  } else {
    float m[3][3];
    for (int i = 0; i < 3; ++i) {
      for (int c = 0; c < 3; ++c) m[i][c] = matrix[i][c] * wb[c] / (scale[c] * span);
    }
    pixels = convert_in_place(raw.imgdata.image, count,
                              [m, &encode](const std::uint16_t* px, std::uint8_t* out) {
                                const float c0 = px[0], c1 = px[1], c2 = px[2];
                                float rgb[3];
                                for (int i = 0; i < 3; ++i)
                                  rgb[i] = m[i][0] * c0 + m[i][1] * c1 + m[i][2] * c2;
                                compress_highlights(rgb);
                                out[0] = encode(rgb[0]);
                                out[1] = encode(rgb[1]);
                                out[2] = encode(rgb[2]);
                              });
  }
  return write_blob(output, width, height, pixels, count * 3);
}

}  // namespace zv::raw_decoder
