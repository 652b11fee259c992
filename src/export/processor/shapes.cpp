// The user's drawn shapes on a premultiplied layer of their own, drawn with cairo in tiles (cairo
// surfaces stop at 32767 pixels a side, and a tile bounds the layer's memory), then composited
// over the picture.
#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "zelvio/export/processor/annotations.h"

namespace zv::export_processor {

namespace {

// A width of 10000 gives tiles of 4096, 4096 and 1808 pixels. A full tile takes 64 MiB at 4 bytes
// a pixel.
constexpr std::uint32_t kTile = 4096;

// Components run from 0 to 1 and are not premultiplied, as cairo expects for a source colour.
struct Rgba {
  double r, g, b, a;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Blanks go before the hashes, so a blank after a hash stays in the text and makes the colour
// invalid.
std::string_view trim_hashes(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  return s;
}

// Three, six or eight hex digits; anything else is grey.
Rgba shape_colour(std::string_view text) {
  const auto s = trim_hashes(text);
  std::vector<int> d;
  for (char c : s) d.push_back(hex_digit(c));
  const bool valid = std::none_of(d.begin(), d.end(), [](int v) { return v < 0; });
  // One digit stands for two equal ones, hence the 17: 8 becomes 136, the same as 88 in hex.
  if (valid && d.size() == 3) return {17.0 * d[0] / 255, 17.0 * d[1] / 255, 17.0 * d[2] / 255, 1};
  if (valid && (d.size() == 6 || d.size() == 8)) {
    const auto byte = [&](std::size_t i) { return double(d[i] * 16 + d[i + 1]) / 255; };
    return {byte(0), byte(2), byte(4), d.size() == 8 ? byte(6) : 1.0};
  }
  return {128.0 / 255, 128.0 / 255, 128.0 / 255, 1};
}

// Points are fractions of the picture, x of its width and y of its height. Stroke width and radius
// are both fractions of the width, so circles stay round: 0.005 on 4000 pixels gives a 20 pixel
// stroke.
void draw_shape(cairo_t* cr, const export_records::DrawShape& s, double w, double h) {
  if (!std::isfinite(s.width) || !(s.width > 0)) return;
  const double stroke = std::max(w * double(s.width), 0.5);
  cairo_set_line_width(cr, stroke);
  if (s.erase) {
    // Erasing clears what earlier shapes left on the layer, never the photo, which is not on it.
    // The order of the shapes therefore matters.
    cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OUT);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
  } else {
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    const auto c = shape_colour(s.color);
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
  }
  cairo_new_path(cr);
  if (s.kind == "polyline" || s.kind == "polygon") {
    std::vector<std::pair<double, double>> pts;
    // Points that are not finite are dropped and their neighbours get joined directly.
    for (const auto& p : s.points)
      if (std::isfinite(p.x) && std::isfinite(p.y))
        pts.emplace_back(double(p.x) * w, double(p.y) * h);
    if (pts.empty()) return;
    // A click without movement becomes a dot as wide as the stroke, since a path of a single point
    // would stroke nothing.
    if (std::all_of(pts.begin(), pts.end(), [&](const auto& p) { return p == pts.front(); })) {
      cairo_arc(cr, pts[0].first, pts[0].second, stroke / 2, 0, 2 * M_PI);
      cairo_fill(cr);
      return;
    }
    cairo_move_to(cr, pts[0].first, pts[0].second);
    for (std::size_t i = 1; i < pts.size(); ++i) cairo_line_to(cr, pts[i].first, pts[i].second);
    if (s.kind == "polygon") cairo_close_path(cr);
    cairo_stroke(cr);
  } else if (s.kind == "circle") {
    if (!s.center || !std::isfinite(s.center->x) || !std::isfinite(s.center->y)) return;
    const double radius = w * double(s.radius);
    // The negated test also turns away a NaN radius.
    if (!(radius > 0) || !std::isfinite(radius)) return;
    cairo_arc(cr, double(s.center->x) * w, double(s.center->y) * h, radius, 0, 2 * M_PI);
    cairo_stroke(cr);
  }
}

}  // namespace

// Blends into `rgba` in place and returns without a change when the buffer is too short for the
// given size. Each tile draws the whole list of shapes and cairo clips what falls outside.
void draw_shapes(std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
                 const std::vector<export_records::DrawShape>& shapes) {
  if (width == 0 || height == 0 || shapes.empty()) return;
  if (rgba.size() / 4 < std::uint64_t(width) * height) return;
  for (std::uint32_t ty = 0; ty < height; ty += kTile)
    for (std::uint32_t tx = 0; tx < width; tx += kTile) {
      const int tw = int(std::min(kTile, width - tx)), th = int(std::min(kTile, height - ty));
      cairo_surface_t* layer = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, tw, th);
      cairo_t* cr = cairo_create(layer);
      // Shapes keep their picture coordinates and the shift brings this tile's part to the origin,
      // so strokes continue across tile borders.
      cairo_translate(cr, -double(tx), -double(ty));
      cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
      cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
      cairo_set_miter_limit(cr, 4);
      cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
      for (const auto& s : shapes) draw_shape(cr, s, double(width), double(height));
      cairo_destroy(cr);
      // Cairo requires a flush before the pixels are read directly.
      cairo_surface_flush(layer);
      // When the surface has failed, its tile is skipped and the photo stays as it was there.
      if (cairo_surface_status(layer) == CAIRO_STATUS_SUCCESS) {
        const unsigned char* data = cairo_image_surface_get_data(layer);
        // Rows may be padded, so they are stepped by the stride in bytes and not by the tile's
        // width.
        const int stride = cairo_image_surface_get_stride(layer);
        for (int y = 0; y < th; ++y) {
          const auto* row =
              reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t(y) * stride);
          std::uint8_t* out = &rgba[(std::size_t(ty + std::uint32_t(y)) * width + tx) * 4];
          for (int x = 0; x < tw; ++x, out += 4) {
            const std::uint32_t p = row[x];  // premultiplied 0xAARRGGBB
            const std::uint32_t a = p >> 24;
            if (a == 0) continue;
            const std::uint32_t layer_rgb[3] = {(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF};
            // The layer's colour already includes its alpha, so only the photo is weighted. With a
            // = 128, a layer value of 128 over 200 gives 128 + (200 × 127 + 127) / 255 = 228. The
            // photo's own alpha is left alone.
            for (int c = 0; c < 3; ++c)
              out[c] = std::uint8_t(
                  std::min<std::uint32_t>(255, layer_rgb[c] + (out[c] * (255 - a) + 127) / 255));
          }
        }
      }
      cairo_surface_destroy(layer);
    }
}

}  // namespace zv::export_processor
