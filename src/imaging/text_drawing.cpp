// Text boxes on exported pictures. The Windows families of the users' settings are served by
// their Debian stand-ins, found through fontconfig and accepted only under that exact family.
#include "zelvio/imaging/text_drawing.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zelvio/core/text.h"
#include "zelvio/imaging/file_bytes.h"
#include "zelvio/imaging/font_raster.h"

namespace zv::imaging {

namespace {

struct StandIn {
  const char* family;
  const char* debian_family;
};
// Names are compared exactly, including case. Two families share DejaVu Sans and so draw alike,
// though each gets its own cache entry.
constexpr StandIn kFamilies[] = {
    {"Arial", "Liberation Sans"},    {"Courier New", "Liberation Mono"},
    {"Georgia", "DejaVu Serif"},     {"Times New Roman", "Liberation Serif"},
    {"Trebuchet MS", "DejaVu Sans"}, {"Verdana", "DejaVu Sans"},
};

// The regular face file of `family` as fontconfig matches it, only when the match is that family.
std::optional<std::string> fontconfig_file(const char* family) {
  // This loads a configuration of its own, which is destroyed below. Loading scans the fonts and
  // is slow, so choose_font calls this only for names not yet cached.
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return std::nullopt;
  std::optional<std::string> file;
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  FcPatternAddString(pattern, FC_STYLE, reinterpret_cast<const FcChar8*>("Regular"));
  // Both substitutions have to run before FcFontMatch, which relies on the completed pattern.
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
    FcChar8* matched_family = nullptr;
    FcChar8* path = nullptr;
    // FcFontMatch returns the nearest font even when the family is not installed, hence the
    // comparison of names. Both strings belong to the match, so the path is copied before the
    // pattern is destroyed.
    if (FcPatternGetString(match, FC_FAMILY, 0, &matched_family) == FcResultMatch &&
        FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch &&
        std::string_view(reinterpret_cast<const char*>(matched_family)) == family)
      file = reinterpret_cast<const char*>(path);
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  FcConfigDestroy(config);
  return file;
}

// Family name → the font's bytes, or null for "not available". Entries are never changed or
// removed, so the bytes stay valid after the lock is released.
struct FontCache {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<const std::vector<std::uint8_t>>, std::less<>> fonts;
};
FontCache& font_cache() {
  static FontCache cache;
  return cache;
}

// Blank or absent names use the built-in font without touching the cache. Otherwise the span
// points into a cached vector on the heap, which stays in place when the map grows.
std::span<const std::uint8_t> choose_font(std::optional<std::string_view> family) {
  if (!family || trim_ascii(*family).empty()) return builtin_font_bytes();
  const std::string name(trim_ascii(*family));
  auto& cache = font_cache();
  // The lock is held while the font loads, so threads asking for the same new name load it, or
  // report it absent, only once.
  std::lock_guard lock(cache.mutex);
  auto it = cache.fonts.find(name);
  if (it == cache.fonts.end()) {
    std::unique_ptr<const std::vector<std::uint8_t>> found;
    for (const auto& f : kFamilies) {
      if (name != f.family) continue;
      // A file counts only if it can be read and also opens as a font; otherwise found stays null.
      if (auto file = fontconfig_file(f.debian_family))
        if (auto bytes = read_file_bytes(*file); bytes.ok() && FontRaster::open(*bytes))
          found = std::make_unique<const std::vector<std::uint8_t>>(std::move(*bytes));
    }
    if (!found) {
      std::printf("[ExportProcessor] Police « %s » introuvable, Roboto utilisée\n", name.c_str());
      std::fflush(stdout);
    }
    // A null entry is stored too, so an unavailable name is neither searched for nor reported
    // again.
    it = cache.fonts.emplace(name, std::move(found)).first;
  }
  if (!it->second) return builtin_font_bytes();
  return *it->second;
}

// Half away from zero to a whole pixel, saturated to 32 bits; NaN gives 0.
int whole_pixel(float v) {
  if (std::isnan(v)) return 0;
  const float r = std::round(v);
  // As a float, 2147483647 becomes 2147483648, one more than an int can hold. The comparisons
  // therefore include equality, which keeps the final cast in range.
  if (r <= -2147483648.0f) return INT32_MIN;
  if (r >= 2147483647.0f) return INT32_MAX;
  return int(r);
}

// Words at white space, greedily filled into lines no wider than the box.
std::vector<std::string> break_lines(std::string_view text, FontRaster& font, float size,
                                     float box_w) {
  std::vector<std::string> lines;
  // A zero or negative box width counts as one pixel.
  const float limit = std::max(box_w, 1.0f);
  std::size_t start = 0;
  for (;;) {
    // Each newline ends a paragraph, and whatever follows the last one is a paragraph too: "A\n"
    // gives "A" and an empty line.
    const std::size_t nl = text.find('\n', start);
    const std::string_view para =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string current;
    bool any = false;
    std::size_t i = 0;
    while (i < para.size()) {
      const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
      };
      while (i < para.size() && space(para[i])) ++i;
      std::size_t j = i;
      while (j < para.size() && !space(para[j])) ++j;
      if (j == i) break;
      const std::string word(para.substr(i, j - i));
      i = j;
      any = true;
      std::string candidate = current.empty() ? word : current + " " + word;
      // The whole candidate is measured, including the joining space. A word that is too wide by
      // itself is still accepted on an empty line, so it overflows the box instead of being split.
      if (float(font.measure(candidate, size)) > limit && !current.empty()) {
        lines.push_back(std::move(current));
        current = word;
      } else {
        current = std::move(candidate);
      }
    }
    // A paragraph without words yields an empty line, which keeps its place in the height of the
    // block.
    if (!any)
      lines.emplace_back();
    else if (!current.empty())
      lines.push_back(std::move(current));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

// Blank text, a buffer too small for the stated size or a font that fails to open leaves the
// pixels unchanged.
void draw_text_on_image(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                        float x, float y, float box_w, float box_h, std::string_view text,
                        float font_size, std::uint32_t colour,
                        std::optional<std::string_view> family, TextAlign align) {
  if (trim_ascii(text).empty()) return;
  // Counting in pixels with a 64-bit product keeps large dimensions from wrapping around.
  if (rgba.size() / 4 < std::uint64_t(width) * height) return;
  auto font = FontRaster::open(choose_font(family));
  if (!font) return;
  const float s = std::max(font_size, 8.0f);
  const auto lines = break_lines(text, *font, s, box_w);
  if (lines.empty()) return;
  // The lowest byte is red: 0x00FF0000 becomes {0, 0, 255, 255}, an opaque blue.
  const std::uint8_t text_colour[4] = {std::uint8_t(colour), std::uint8_t(colour >> 8),
                                       std::uint8_t(colour >> 16), 255};
  static constexpr std::uint8_t kShadow[4] = {0, 0, 0, 200};
  // The returned callback keeps the pointer c, so the colour array must outlive the drawing. Alpha
  // is blended like the colours: an opaque pixel fully covered by the shadow ends at 200, one half
  // covered at 227.
  const auto paint = [&](const std::uint8_t* c) {
    return [&, c](int px, int py, float coverage) {
      if (px < 0 || py < 0 || std::uint32_t(px) >= width || std::uint32_t(py) >= height) return;
      const float k = std::min(coverage, 1.0f);
      std::uint8_t* p = &rgba[(std::size_t(py) * width + std::size_t(px)) * 4];
      for (int ch = 0; ch < 4; ++ch)
        p[ch] = std::uint8_t(std::clamp(float(p[ch]) * (1 - k) + float(c[ch]) * k, 0.0f, 255.0f));
    };
  };
  const float pitch = 1.25f * font_size;
  // Three lines of pitch 25 in a box 200 high start (200 - 75) / 2 = 62.5 below y. A block taller
  // than the box starts at y and runs out at the bottom.
  float top = y + std::max(0.0f, (box_h - float(lines.size()) * pitch) / 2);
  for (const auto& line : lines) {
    if (!line.empty()) {
      const float w = float(font->measure(line, s));
      const float left = align == TextAlign::Left     ? x
                         : align == TextAlign::Center ? x + (box_w - w) / 2
                                                      : x + box_w - w;
      // Rounding happens per line while top stays fractional, so errors do not add up: 62.5, 87.5
      // and 112.5 become 63, 88 and 113.
      const int lx = whole_pixel(left), ty = whole_pixel(top);
      // Saturating avoids signed overflow when whole_pixel has already returned the largest int.
      const auto shifted = [](int v) { return v > INT_MAX - 2 ? INT_MAX : v + 2; };
      // The shadow goes first so that the text covers it where they overlap.
      font->draw(line, s, shifted(lx), shifted(ty), paint(kShadow));
      font->draw(line, s, lx, ty, paint(text_colour));
    }
    // Empty lines advance as well, which leaves their gap in the block.
    top += pitch;
  }
}

}  // namespace zv::imaging
