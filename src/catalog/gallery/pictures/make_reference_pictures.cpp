// Build step: draws the reference pictures of the predefined labels, a schematic of each view,
// into <out>/proxy/ and <out>/thumbnails/ under the labels' file names.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "zelvio/catalog/seeds/label_seeds.h"
#include "zelvio/imaging/jpeg_encode.h"

namespace {

namespace fs = std::filesystem;
using zv::catalog::PredefinedLabel;

// Channels run from 0 to 1, the range cairo takes.
struct Colour {
  double r, g, b;
};

// Gives each group a pale background; a group not named here gets the last, greenish one.
Colour group_colour(std::string_view group) {
  if (group == "portrait") return {0.86, 0.90, 0.96};
  if (group == "ecarteur") return {0.96, 0.90, 0.88};
  if (group == "sourire") return {0.95, 0.93, 0.84};
  return {0.88, 0.94, 0.90};
}

// A head seen from the front (turn 0), three-quarters (±0.5) or in profile (±1).
void draw_head(cairo_t* cr, double w, double h, double turn) {
  // The unit circle is drawn under a scaled matrix to become an ellipse: at 1200 by 800 and turn 0
  // its radii are 240 and 272. The matrix is restored before the stroke, otherwise the outline
  // would be stretched unevenly too.
  cairo_save(cr);
  cairo_translate(cr, w / 2, h / 2);
  cairo_scale(cr, w * (0.20 - 0.03 * std::fabs(turn)), h * 0.34);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(cr);
  cairo_set_source_rgb(cr, 0.93, 0.80, 0.70);
  // Keeps the path, so the stroke below can outline the same ellipse.
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 0.35, 0.25, 0.20);
  cairo_set_line_width(cr, w * 0.006);
  cairo_stroke(cr);
  // The features slide towards the side the head turns to: at width 1200, turn 1 moves them 96
  // pixels right.
  const double eye_y = h * 0.43, mouth_y = h * 0.64, shift = turn * w * 0.08;
  for (double side : {-1.0, 1.0}) {
    // In profile the far eye is hidden: turn 1 skips the left one, turn -1 the right one. At ±0.5
    // both are drawn, only closer together.
    if (std::fabs(turn) >= 1 && side == -turn) continue;
    cairo_arc(cr, w / 2 + shift + side * w * 0.07 * (1 - 0.4 * std::fabs(turn)), eye_y, w * 0.015,
              0, 2 * M_PI);
    cairo_fill(cr);
  }
  cairo_move_to(cr, w / 2 + shift - w * 0.06, mouth_y);
  // Both control points lie below the ends, and y grows downwards in cairo, so the mouth curves
  // into a smile.
  cairo_curve_to(cr, w / 2 + shift - w * 0.02, mouth_y + h * 0.05, w / 2 + shift + w * 0.02,
                 mouth_y + h * 0.05, w / 2 + shift + w * 0.06, mouth_y);
  cairo_stroke(cr);
}

// A dental arch as a row of teeth along a parabola, opening up (upper) or down (lower).
void draw_arch(cairo_t* cr, double w, double h, bool upper) {
  cairo_set_source_rgb(cr, 0.98, 0.97, 0.92);
  for (int i = 0; i < 14; ++i) {
    // Spreads 14 teeth evenly from -1 (i = 0) to 1 (i = 13).
    const double t = -1 + 2.0 * i / 13;
    const double x = w / 2 + t * w * 0.30;
    // For the upper arch at height 800, the end teeth sit at y = 560 and the middle ones near 242;
    // the lower arch is the mirror image.
    const double y = h / 2 + (upper ? 1 : -1) * (t * t - 0.5) * h * 0.40;
    cairo_arc(cr, x, y, w * 0.028, 0, 2 * M_PI);
    cairo_fill_preserve(cr);
    // The tooth colour is set once before the loop, so the outline colour must be undone here or
    // the next tooth would be filled with it.
    cairo_save(cr);
    cairo_set_source_rgb(cr, 0.55, 0.50, 0.45);
    cairo_set_line_width(cr, w * 0.003);
    cairo_stroke(cr);
    cairo_restore(cr);
  }
}

// Two rows of teeth meeting, seen from the front or from one side.
void draw_occlusion(cairo_t* cr, double w, double h, double side) {
  cairo_set_source_rgb(cr, 0.80, 0.35, 0.40);
  cairo_rectangle(cr, w * 0.1, h * 0.3, w * 0.8, h * 0.4);
  cairo_fill(cr);
  for (int row = 0; row < 2; ++row) {
    for (int i = 0; i < 8; ++i) {
      // Teeth are 0.0875 of the width apart and 0.075 wide, which leaves a 15 pixel gap at width
      // 1200. A side of ±1 shifts both rows by 36 pixels.
      const double x = w * (0.15 + 0.0875 * i + 0.03 * side);
      cairo_rectangle(cr, x, row ? h * 0.5 : h * 0.36, w * 0.075, h * 0.13);
      cairo_set_source_rgb(cr, 0.98, 0.97, 0.92);
      cairo_fill(cr);
    }
  }
}

// Paints the background, then the schematic chosen by the label's id, then the caption on top. An
// id not listed gets the front view of the occlusion.
void draw_view(cairo_t* cr, const PredefinedLabel& l, double w, double h) {
  const Colour bg = group_colour(l.group);
  cairo_set_source_rgb(cr, bg.r, bg.g, bg.b);
  cairo_paint(cr);
  const std::string_view id = l.id;
  if (id == "lbl_portrait_face" || id == "lbl_sourire_force")
    draw_head(cr, w, h, 0);
  else if (id == "lbl_portrait_profil_droit")
    draw_head(cr, w, h, 1);
  else if (id == "lbl_portrait_profil_gauche")
    draw_head(cr, w, h, -1);
  else if (id == "lbl_portrait_3_4_droite")
    draw_head(cr, w, h, 0.5);
  else if (id == "lbl_portrait_3_4_gauche")
    draw_head(cr, w, h, -0.5);
  else if (id == "lbl_ecarteur_occlusale_max" || id == "lbl_contrasteur_max_large") {
    if (id == "lbl_contrasteur_max_large") {
      // Covers the group's colour with near black for this label alone; the arch is the same as
      // for the other upper view.
      cairo_set_source_rgb(cr, 0.05, 0.05, 0.05);
      cairo_paint(cr);
    }
    draw_arch(cr, w, h, true);
  } else if (id == "lbl_ecarteur_occlusale_mand")
    draw_arch(cr, w, h, false);
  else if (id == "lbl_ecarteur_laterale_droite")
    draw_occlusion(cr, w, h, 1);
  else if (id == "lbl_ecarteur_laterale_gauche")
    draw_occlusion(cr, w, h, -1);
  else
    draw_occlusion(cr, w, h, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, h * 0.06);
  cairo_set_source_rgb(cr, 0.15, 0.15, 0.20);
  cairo_move_to(cr, w * 0.04, h * 0.95);
  cairo_show_text(cr, std::string(l.text).c_str());
}

// Draws, converts and saves one picture. Sizes in the drawing are fractions of w and h, so the
// same code serves both formats. A failure is printed and returned as false.
bool write_picture(const PredefinedLabel& l, int w, int h, const fs::path& path) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  draw_view(cr, l, w, h);
  cairo_destroy(cr);
  // Cairo requires a flush before the pixels are read directly.
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  // A row may be longer than w * 4 bytes, so rows are located by the stride.
  const int stride = cairo_image_surface_get_stride(s);
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // RGB24 stores each pixel as a native 32-bit word with red in bits 16 to 23, so shifting the
      // whole word works in either byte order.
      std::uint32_t px;
      std::memcpy(&px, data + y * stride + x * 4, 4);
      std::uint8_t* o = &rgb[(std::size_t(y) * w + x) * 3];
      o[0] = std::uint8_t(px >> 16);
      o[1] = std::uint8_t(px >> 8);
      o[2] = std::uint8_t(px);
    }
  }
  // The pixel data belongs to the surface, so it is released only after the copy.
  cairo_surface_destroy(s);
  auto jpeg = zv::imaging::encode_jpeg(rgb, std::uint32_t(w), std::uint32_t(h), 90);
  if (!jpeg) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), jpeg.error().c_str());
    return false;
  }
  auto written = zv::imaging::write_file_bytes(path, *jpeg);
  if (!written) std::fprintf(stderr, "%s: %s\n", path.c_str(), written.error().c_str());
  return bool(written);
}

}  // namespace

// Exits with 2 for a wrong argument count, 1 if at least one picture failed and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  std::error_code ec;
  // With ec these calls report errors without throwing; the exit status depends on the writes
  // alone.
  fs::create_directories(out / "proxy", ec);
  fs::create_directories(out / "thumbnails", ec);
  bool ok = true;
  for (const PredefinedLabel& l : zv::catalog::predefined_labels()) {
    // The call stands to the left of && so that it runs even after an earlier failure; the other
    // way round, one bad picture would skip all the rest.
    ok = write_picture(l, 1200, 800, out / "proxy" / std::string(l.picture)) && ok;
    ok = write_picture(l, 300, 200, out / "thumbnails" / std::string(l.picture)) && ok;
  }
  return ok ? 0 : 1;
}
