/*
 * Writes RGBA pictures as JPEG files fitted into a box, and draws the grey labelled picture that
 * takes the place of a missing view. A placeholder is drawn once and then found again on disk,
 * under a name made from its key and width in a folder of the private temporary directory. Both
 * uses encode through fitted_jpeg, and a failed write is reported with the path in front.
 */
#include "zelvio/imaging/missing_view.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "zelvio/core/files.h"
#include "zelvio/host/paths.h"
#include "zelvio/imaging/jpeg_encode.h"
#include "zelvio/imaging/resample.h"
#include "zelvio/imaging/text_drawing.h"

namespace zv::imaging {

namespace fs = std::filesystem;

namespace {

// The JPEG bytes of an RGBA picture fitted into the box (scaled down, never up; alpha dropped).
Result<std::vector<std::uint8_t>> fitted_jpeg(std::span<const std::uint8_t> rgba,
                                              std::uint32_t width, std::uint32_t height,
                                              std::uint32_t max_width, std::uint32_t max_height) {
  std::vector<std::uint8_t> fitted(rgba.begin(), rgba.end());
  if (width > max_width || height > max_height) {
    // The smaller ratio keeps the proportions and fits both sides: 4000x3000 into 800x800 gives
    // min(0.2, 0.267) = 0.2, hence 800x600.
    const double f = std::min(double(max_width) / width, double(max_height) / height);
    // A very long picture could round to nothing: 5000x2 into 100x100 has a factor of 0.02 and a
    // height of 0.04, raised to 1.
    const auto w = std::max<std::uint32_t>(1, std::uint32_t(std::lround(width * f)));
    const auto h = std::max<std::uint32_t>(1, std::uint32_t(std::lround(height * f)));
    ZV_TRY(fitted,
           imaging::resize_rgba8(rgba, width, height, w, h, imaging::ResizeFilter::Triangle));
    width = w;
    height = h;
  }
  std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
  // The second bound stops at the end of a buffer shorter than its stated size; the pixels not
  // reached stay black.
  for (std::size_t i = 0, n = std::size_t(width) * height; i < n && i * 4 + 3 < fitted.size(); ++i)
    for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = fitted[i * 4 + c];
  auto jpeg = imaging::encode_jpeg(rgb, width, height, 85);
  if (!jpeg) return fail("encodage vignette : " + jpeg.error());
  return std::move(*jpeg);
}

}  // namespace

Status write_fitted_jpeg(std::span<const std::uint8_t> rgba, std::uint32_t width,
                         std::uint32_t height, const fs::path& path, std::uint32_t max_width,
                         std::uint32_t max_height) {
  ZV_TRY(auto jpeg, fitted_jpeg(rgba, width, height, max_width, max_height));
  auto w = imaging::write_file_bytes(path, jpeg);
  if (!w) return fail(path.string() + " : " + w.error());
  return {};
}

// Only names the folder; render_missing_view_placeholder creates it when needed.
Result<fs::path> missing_view_folder() {
  ZV_TRY(fs::path root, host::private_temp_dir());
  return root / "zelvio-scenario";
}

Result<fs::path> render_missing_view_placeholder(const std::string& key, const std::string& label,
                                                 std::uint32_t width, std::uint32_t height) {
  ZV_TRY(const fs::path folder, missing_view_folder());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("dossier " + folder.string() + " : " + ec.message());
  std::string name;
  for (char c : key) {
    // UTF-8 continuation bytes have 10 as their top bits. Skipping them makes a two-byte "é" count
    // once, so "vue é1" becomes "vue__1". Separators and dots turn into "_" too, which keeps the
    // name inside the folder.
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;  // one "_" per character
    name += ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) ? c : '_';
  }
  const fs::path path = folder / (name + "_" + std::to_string(width) + ".jpg");
  // If the check itself fails, exists answers false and the placeholder is simply drawn again.
  if (fs::exists(path, ec)) return path;

  std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
  // An opaque dark grey background.
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = rgba[i + 1] = rgba[i + 2] = 0x26;
    rgba[i + 3] = 255;
  }
  // Scales with the picture between two limits: a height of 420 gives 30, 100 gives 12 instead of
  // 7.1, and 1080 gives 64 instead of 77.1.
  const float font = std::clamp(float(height) / 14.0f, 12.0f, 64.0f);
  // The text box leaves 8 % free on the left and right and covers the middle half of the height.
  // The line feed puts the label on a line of its own.
  imaging::draw_text_on_image(rgba, width, height, 0.08f * width, 0.25f * height, 0.84f * width,
                              0.5f * height, "Vue manquante\n" + label, font,
                              200u | (200u << 8) | (200u << 16), std::nullopt,
                              imaging::TextAlign::Center);
  // Under a temporary name of its own, then renamed: a half-written placeholder is never
  // reused, by a concurrent first call or after a crash.
  ZV_TRY(auto jpeg, fitted_jpeg(rgba, width, height, width, height));
  auto w = write_file_atomically(
      path, std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
  if (!w) return fail(path.string() + " : " + w.error());
  return path;
}

}  // namespace zv::imaging
