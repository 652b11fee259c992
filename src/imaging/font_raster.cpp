#include "zelvio/imaging/font_raster.h"

#include <ft2build.h>

#include "zelvio/core/utf8.h"
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cmath>
#include <vector>

namespace zv::imaging {

namespace {

// UTF-8 to code points; a malformed sequence gives U+FFFD and moves on by one byte.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Lead c = decode_utf8_lead(s, i, Utf8Reading::continuation_checked);
    out.push_back(c.well_formed ? c.code_point : U'\uFFFD');
    i += c.size;
  }
  return out;
}

}  // namespace

struct FontRaster::Impl {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  float size = -1;  // the pixel size the face is set to

  ~Impl() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }

  bool set_size(float px) {
    if (px == size) return true;
    FT_Size_RequestRec req{};
    req.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;  // ascender − descender = the pixel size
    req.height = FT_Long(std::lround(px * 64));
    if (FT_Request_Size(face, &req) != 0) return false;
    size = px;
    return true;
  }

  // Pen positions of each glyph in 1/64 pixel, and the glyph indices.
  struct Placed {
    FT_UInt glyph;
    double pen;  // pixels from the line's start
  };
  std::vector<Placed> layout(std::string_view text, double* end) {
    std::vector<Placed> out;
    double pen = 0;
    FT_UInt prev = 0;
    const bool kerning = FT_HAS_KERNING(face);
    for (char32_t cp : code_points(text)) {
      const FT_UInt g = FT_Get_Char_Index(face, cp);
      if (kerning && prev && g) {
        FT_Vector k{};
        if (FT_Get_Kerning(face, prev, g, FT_KERNING_UNFITTED, &k) == 0) pen += double(k.x) / 64;
      }
      out.push_back({g, pen});
      if (FT_Load_Glyph(face, g, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0)
        pen += double(face->glyph->linearHoriAdvance) / 65536;
      prev = g;
    }
    *end = pen;
    return out;
  }

  double ascent_px() const {
    const double span = double(face->ascender) - double(face->descender);
    return span > 0 ? double(face->ascender) * size / span : size;
  }
};

FontRaster::FontRaster(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FontRaster::FontRaster(FontRaster&&) noexcept = default;
FontRaster& FontRaster::operator=(FontRaster&&) noexcept = default;
FontRaster::~FontRaster() = default;

std::optional<FontRaster> FontRaster::open(std::span<const std::uint8_t> bytes) {
  auto impl = std::make_unique<Impl>();
  if (FT_Init_FreeType(&impl->library) != 0) return std::nullopt;
  if (bytes.empty() ||
      FT_New_Memory_Face(impl->library, bytes.data(), FT_Long(bytes.size()), 0, &impl->face) != 0)
    return std::nullopt;
  if (!FT_IS_SCALABLE(impl->face)) return std::nullopt;
  return FontRaster(std::move(impl));
}

int FontRaster::measure(std::string_view text, float pixel_size) {
  if (!impl_->set_size(pixel_size)) return 0;
  double end = 0;
  impl_->layout(text, &end);
  return int(end);
}

void FontRaster::draw(std::string_view text, float pixel_size, int left, int top,
                      const std::function<void(int, int, float)>& blend) {
  if (!impl_->set_size(pixel_size)) return;
  double end = 0;
  const auto placed = impl_->layout(text, &end);
  const double baseline = top + impl_->ascent_px();
  FT_Face face = impl_->face;
  for (const auto& p : placed) {
    if (FT_Load_Glyph(face, p.glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) continue;
    if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) continue;
    // The fractional part of the pen goes into the outline, the whole part into the bitmap's place.
    const double x = left + p.pen;
    if (std::fabs(x) > 1e9 || std::fabs(baseline) > 1e9) continue;  // far outside any picture
    const double xi = std::floor(x), yi = std::floor(baseline);
    FT_Outline_Translate(&face->glyph->outline, FT_Pos(std::lround((x - xi) * 64)),
                         -FT_Pos(std::lround((baseline - yi) * 64)));
    if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) continue;
    const FT_Bitmap& bm = face->glyph->bitmap;
    const int ox = int(xi) + face->glyph->bitmap_left;
    const int oy = int(yi) - face->glyph->bitmap_top;
    for (unsigned r = 0; r < bm.rows; ++r)
      for (unsigned c = 0; c < bm.width; ++c) {
        const std::uint8_t v = bm.buffer[std::ptrdiff_t(r) * bm.pitch + c];
        if (v) blend(ox + int(c), oy + int(r), float(v) / 255.0f);
      }
  }
}

}  // namespace zv::imaging
