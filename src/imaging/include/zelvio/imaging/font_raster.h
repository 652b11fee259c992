// The font rasteriser behind the texts of exported pictures: FreeType faces opened from bytes in
// memory, laid out character by character (advances and pair kerning, no shaping), glyph outlines
// rasterised to coverage. The pixel size is the font's height from descender to ascender.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace zv::imaging {

class FontRaster {
 public:
  // A face on `bytes` (face index 0), which must outlive it; nothing when they are not a font.
  static std::optional<FontRaster> open(std::span<const std::uint8_t> bytes);
  FontRaster(FontRaster&&) noexcept;
  FontRaster& operator=(FontRaster&&) noexcept;
  ~FontRaster();

  // The sum of the advances and kerning of `text` at `pixel_size`, cut to whole pixels.
  int measure(std::string_view text, float pixel_size);

  // Calls `blend(x, y, coverage)` for every pixel a glyph covers (coverage in 0..1, above 0),
  // with the line's top (the ascent) at `top` and the first pen position at `left`. Pixels may
  // lie outside any image; the caller clips.
  void draw(std::string_view text, float pixel_size, int left, int top,
            const std::function<void(int, int, float)>& blend);

 private:
  struct Impl;
  explicit FontRaster(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The built-in font (Roboto Regular), compiled into the program.
std::span<const std::uint8_t> builtin_font_bytes();

}  // namespace zv::imaging
