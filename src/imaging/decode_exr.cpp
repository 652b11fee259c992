/*
 * Reads an OpenEXR file's data window as RGBA and encodes it to 8-bit sRGB, dropping alpha, or
 * returns only the window's size. The library reports errors by exception, so both entry points
 * turn them into failed results.
 */
#include <ImfArray.h>
#include <ImfRgbaFile.h>

#include <cmath>

#include "decode_formats.h"

namespace zv::imaging::detail {

namespace {

// OpenEXR holds linear light; proxies and previews are sRGB-encoded 8-bit images.
std::uint8_t encode_srgb(float v) {
  // Written as a negation so that NaN gives 0, as negatives do. Further down, 0.5 encodes to about
  // 0.7354, which rounds to 188.
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  const float e = v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
  return std::uint8_t(std::lround(e * 255.0f));
}

}  // namespace

Result<RgbImage> decode_exr(const std::filesystem::path& path) {
  try {
    Imf::RgbaInputFile file(path.c_str());
    const Imath::Box2i dw = file.dataWindow();
    const long w = long(dw.max.x) - dw.min.x + 1, h = long(dw.max.y) - dw.min.y + 1;
    if (w <= 0 || h <= 0) return fail("OpenEXR: empty data window");
    ZV_TRY_VOID(check_decode_size(std::uint64_t(w), std::uint64_t(h), sizeof(Imf::Rgba)));
    Imf::Array2D<Imf::Rgba> px(h, w);
    // The library finds pixel (x, y) at base + x + y * w in window coordinates, so the base is
    // moved back by the window's origin. With min (10, 20) and w 100 it lies 2010 pixels before
    // px[0][0], and pixel (10, 20) lands on px[0][0].
    file.setFrameBuffer(&px[0][0] - dw.min.x - std::ptrdiff_t(dw.min.y) * w, 1, std::size_t(w));
    file.readPixels(dw.min.y, dw.max.y);
    RgbImage out;
    out.width = std::uint32_t(w);
    out.height = std::uint32_t(h);
    out.rgb.resize(std::size_t(w) * std::size_t(h) * 3);
    std::uint8_t* d = out.rgb.data();
    for (long y = 0; y < h; ++y)
      for (long x = 0; x < w; ++x, d += 3) {
        const Imf::Rgba& p = px[y][x];
        d[0] = encode_srgb(p.r);
        d[1] = encode_srgb(p.g);
        d[2] = encode_srgb(p.b);
      }
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<Size> exr_dimensions(const std::filesystem::path& path) {
  try {
    Imf::RgbaInputFile file(path.c_str());
    const Imath::Box2i dw = file.dataWindow();
    return Size{std::uint32_t(dw.max.x - dw.min.x + 1), std::uint32_t(dw.max.y - dw.min.y + 1)};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace zv::imaging::detail
