#include "develop.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "blob.h"
#include "pixels.h"
#include "raw_image.h"

namespace zv::rawdec {

namespace {

// What the camera data says, taken before developing: levels, as-shot multipliers, matrix.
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

// The bytes are written over the developed image itself: pixel i's three bytes land at offset
// 3i, below the 8 bytes of pixel i that were just read, so nothing unread is overwritten and the
// blob needs no second buffer of the image's size.
std::uint8_t* convert_rgb_in_place(std::uint16_t (*image)[4], std::size_t count,
                                   const float (&m)[3][3]) {
  const Srgb8Encoder& encode = srgb8_encoder();
  auto* dst = reinterpret_cast<std::uint8_t*>(image);
  for (std::size_t i = 0; i < count; ++i) {
    const float c0 = image[i][0], c1 = image[i][1], c2 = image[i][2];
    float rgb[3];
    for (int k = 0; k < 3; ++k) rgb[k] = m[k][0] * c0 + m[k][1] * c1 + m[k][2] * c2;
    compress_highlights(rgb);
    const std::uint8_t r = encode(rgb[0]), g = encode(rgb[1]), b = encode(rgb[2]);
    dst[3 * i] = r;
    dst[3 * i + 1] = g;
    dst[3 * i + 2] = b;
  }
  return dst;
}

std::uint8_t* convert_mono_in_place(std::uint16_t (*image)[4], std::size_t count, float factor) {
  const Srgb8Encoder& encode = srgb8_encoder();
  auto* dst = reinterpret_cast<std::uint8_t*>(image);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t v = encode(static_cast<float>(image[i][0]) * factor);
    dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = v;
  }
  return dst;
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
  const std::uint8_t* pixels;
  if (colors == 1) {
    pixels = convert_mono_in_place(raw.imgdata.image, count, 1.0f / (scale[0] * span));
  } else {
    float m[3][3];
    for (int i = 0; i < 3; ++i) {
      for (int c = 0; c < 3; ++c) m[i][c] = matrix[i][c] * wb[c] / (scale[c] * span);
    }
    pixels = convert_rgb_in_place(raw.imgdata.image, count, m);
  }
  return write_blob(output, width, height, pixels, count * 3);
}

}  // namespace zv::rawdec
