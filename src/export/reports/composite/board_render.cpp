/*
 * Draws a composite board into one RGBA canvas and saves it as a JPEG. render_composite_board
 * checks the size limits, paints the fill and reserved bands, takes the grid from board_cells, and
 * places each photo with draw_photo. Texts go over the photos, and the watermark is applied last,
 * on the RGB copy. Coordinate helpers saturate instead of wrapping, because sizes come from the
 * request. The file name and JPEG helpers can also be used on their own, as the preview code does
 * with the latter.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "board.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/core/ascii.h"
#include "zelvio/export/processor/annotations.h"
#include "zelvio/export/processor/processor.h"
#include "zelvio/export/processor/render.h"
#include "zelvio/export/queue/recipes.h"
#include "zelvio/imaging/export_encode.h"
#include "zelvio/imaging/image_ops.h"
#include "zelvio/imaging/text_drawing.h"

namespace zv::reports {
namespace fs = std::filesystem;
namespace {

using Rgb = std::array<std::uint8_t, 3>;
// JPEG stores each side in 16 bits, hence 65535. The pixel limit keeps the RGBA canvas at or below
// 1.6 GB, and draw_photo applies both limits to a scaled photo as well.
constexpr std::uint32_t kMaxBoardSide = 65535;
constexpr std::uint64_t kMaxBoardPixels = 400'000'000;
constexpr std::uint64_t kMaxBoardCells = 4096;

// The division test comes before the multiplication so that the 64-bit product cannot wrap: for 3
// and 2,000,000,000, m / 3 is 1,431,655,765, so the result is the 32-bit maximum.
std::uint32_t sat_mul(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t m = std::numeric_limits<std::uint32_t>::max();
  if (a != 0 && b > m / a) return std::uint32_t(m);
  return std::uint32_t(std::min<std::uint64_t>(a * b, m));
}
std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  return std::uint32_t(std::min<std::uint64_t>(std::uint64_t(a) + b, 0xFFFFFFFFull));
}
std::uint32_t sat_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// The negated test also catches NaN, which fails each comparison and has no defined conversion to
// an integer. As a float the upper bound is exactly 2^32, so values that pass both tests fit.
std::uint32_t round_u32(float v) {
  const float r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0f) return 0xFFFFFFFFu;
  return std::uint32_t(r);
}

// Clips the rectangle at the right and bottom edges, adding in 64 bits so that a huge width cannot
// wrap. The early return is needed for x, while a y beyond the canvas simply leaves the row loop
// empty. The canvas must hold cw * ch * 4 bytes.
void fill_rect(std::vector<std::uint8_t>& canvas, std::uint32_t cw, std::uint32_t ch,
               std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, Rgb c) {
  if (x >= cw) return;
  const std::uint32_t x1 = std::min<std::uint64_t>(std::uint64_t(x) + w, cw);
  const std::uint32_t y1 = std::min<std::uint64_t>(std::uint64_t(y) + h, ch);
  for (std::uint32_t r = y; r < y1; ++r) {
    std::uint8_t* p = &canvas[(std::size_t(r) * cw + x) * 4];
    for (std::uint32_t col = x; col < x1; ++col, p += 4) {
      p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
    }
  }
}

Rgb colour_or(const std::optional<std::string>& text, Rgb fallback) {
  if (!text) return fallback;
  return parse_hex_color(*text).value_or(fallback);
}

void emit_progress(const host::App& app, const std::string& id, std::uint8_t p, const char* stage) {
  if (!app) return;
  (void)app.emit("export_progress",
                 export_queue::ExportProgressEvent{id, p, std::string(stage)}.to_json());
}

// An explicit quality wins and starts from the default recipe. Otherwise the stored recipe is
// loaded, and a failed load falls back to the default without an error. The job's watermark
// override is applied last, whichever recipe was chosen.
export_records::ExportRecipe board_recipe(const CompositeRender& job) {
  export_records::ExportRecipe recipe;
  if (job.quality) {
    recipe = export_records::default_export_recipe("Composition");
    recipe.quality = std::clamp(*job.quality, 1, 100);
  } else if (auto loaded = export_queue::load_export_recipe(job.database_path, job.recipe_id)) {
    recipe = std::move(loaded).value();
  } else {
    recipe = export_records::default_export_recipe("Composition");
  }
  if (job.watermark) export_queue::apply_watermark_override(recipe, *job.watermark);
  return recipe;
}

// No value means the photo is rendered without anonymisation. Non-empty manual regions take
// precedence: the eye regions are then set to an empty list, which is different from leaving them
// unset, as happens when the slot has neither kind.
std::optional<export_records::ExportAnonymize> anonymize_of(const CompositeSlot* slot,
                                                            float strength) {
  if (!slot || !slot->anonymize) return std::nullopt;
  export_records::ExportAnonymize a;
  a.strength = strength;
  if (slot->manual_regions && !slot->manual_regions->empty()) {
    a.manual_regions = *slot->manual_regions;
    a.regions = std::vector<NormRect>{};
  } else if (slot->eye_regions) {
    a.regions = *slot->eye_regions;
  }
  return a;
}

// The photo scaled into the cell's photo area, laid over the canvas.
Status draw_photo(std::vector<std::uint8_t>& canvas, std::uint32_t W, std::uint32_t H,
                  const CompositeCell& cell, std::uint32_t ah, const imaging::RgbaImage& img,
                  const CompositeSlot* slot, Rgb background) {
  const std::uint32_t w = cell.width, iw = img.width, ih = img.height;
  if (w == 0 || iw == 0 || ih == 0) return {};
  const float sx = float(w) / float(iw), sy = float(ah) / float(ih);
  const std::string fit = slot ? slot->fit : "contain";
  // For a 6000 × 4000 photo in a 400 × 300 area, the ratios are 0.0667 and 0.075. Contain takes
  // the smaller and gives 400 × 267; other fits take the larger and give 450 × 300, cropped by the
  // cell.
  const float fit_scale = (fit == "contain" || fit.empty()) ? std::min(sx, sy) : std::max(sx, sy);
  // The floor keeps the scale positive when zoom is zero or negative.
  const float zoom = std::max(slot ? slot->zoom : 1.0f, 0.05f);
  const float s = zoom * fit_scale;
  const std::uint32_t nw = std::max(round_u32(float(iw) * s), 1u);
  const std::uint32_t nh = std::max(round_u32(float(ih) * s), 1u);
  // A zoom far beyond the cell would ask for more memory than any machine has.
  if (nw > kMaxBoardSide || nh > kMaxBoardSide || std::uint64_t(nw) * nh > kMaxBoardPixels)
    return fail(fmt::format("Resize vignette échoué: {} × {} pixels, trop grand", nw, nh));
  auto resized = imaging::resize_rgba(img.rgba, iw, ih, nw, nh);
  if (!resized) return fail("Resize vignette échoué: " + resized.error());
  const std::vector<std::uint8_t>& px = *resized;
  // Centres the photo, then shifts it by a fraction of the area. With 450 pixels over a 400-wide
  // area the start is -25, and an offset of 0.1 moves it to 15.
  const float ox = (float(w) - float(nw)) * 0.5f + (slot ? slot->offset_x : 0.0f) * float(w);
  const float oy = (float(ah) - float(nh)) * 0.5f + (slot ? slot->offset_y : 0.0f) * float(ah);
  for (std::uint32_t row = 0; row < ah; ++row) {
    const std::uint64_t cy = std::uint64_t(cell.y) + row;
    if (cy >= H) break;
    // Walks the cell's pixels and maps each back to the photo, so whatever falls outside the cell
    // is cropped and nothing is written beyond it.
    const float fy = std::round(float(row) - oy);
    const bool in_y = fy >= 0 && fy < float(nh);
    for (std::uint32_t col = 0; col < w; ++col) {
      const std::uint64_t cx = std::uint64_t(cell.x) + col;
      if (cx >= W) break;
      std::uint8_t* dst = &canvas[(cy * W + cx) * 4];
      const float fx = std::round(float(col) - ox);
      // Starts as the opaque background, so the parts of the area that the photo does not cover
      // are painted over the canvas fill.
      std::uint8_t t[4] = {background[0], background[1], background[2], 255};
      if (in_y && fx >= 0 && fx < float(nw)) {
        const std::uint8_t* src = &px[(std::size_t(fy) * nw + std::size_t(fx)) * 4];
        std::copy(src, src + 4, t);
      }
      // Partly transparent photo pixels are blended with what the canvas already holds; fully
      // transparent ones leave it unchanged.
      const float a = float(t[3]) / 255.0f;
      if (a >= 0.999f) {
        dst[0] = t[0], dst[1] = t[1], dst[2] = t[2], dst[3] = 255;
      } else if (a > 0) {
        for (int k = 0; k < 3; ++k)
          dst[k] =
              std::uint8_t(std::clamp(float(dst[k]) * (1 - a) + float(t[k]) * a, 0.0f, 255.0f));
      }
    }
  }
  return {};
}

}  // namespace

// Accepts exactly six hex digits in either case, after trimming and removing leading # signs:
// "#1E90ff" gives 30, 144, 255. Short forms such as "#fff" give no value, and callers then use
// their fallback colour.
std::optional<Rgb> parse_hex_color(const std::string& text) {
  std::string_view t = catalog::trim_unicode(text);
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  if (t.size() != 6) return std::nullopt;
  Rgb out{};
  for (int i = 0; i < 3; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = t[std::size_t(2 * i + k)];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return std::nullopt;
      v = v * 16 + d;
    }
    out[std::size_t(i)] = std::uint8_t(v);
  }
  return out;
}

// Replaces forbidden characters, trims, then makes sure of the extension: "bilan" becomes
// "bilan.jpg", "Bilan.JPG" stays as it is, and an empty name or a bare ".jpg" becomes
// "planche.jpg".
std::string board_file_name(const std::optional<std::string>& filename) {
  std::string name = sanitize_board_file_name(filename.value_or("planche"));
  name = std::string(catalog::trim_unicode(name));
  // A name given with its extension keeps it, rather than becoming "bilan.jpg.jpg".
  constexpr std::string_view kExt = ".jpg";
  if (name.size() >= kExt.size() &&
      eq_ignore_ascii_case(std::string_view(name).substr(name.size() - kExt.size()), kExt)) {
    const std::string_view stem = std::string_view(name).substr(0, name.size() - kExt.size());
    return catalog::trim_unicode(stem).empty() ? "planche.jpg" : name;
  }
  if (name.empty()) name = "planche";
  return name + ".jpg";
}

// Works byte by byte on ASCII characters only, so multi-byte UTF-8 text passes through intact.
// Slashes become underscores, so "a/b" names one file, "a_b", and not a folder.
std::string sanitize_board_file_name(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
        c == '>' || c == '|')
      c = '_';
  return out;
}

// Alpha is dropped without blending, and an incomplete group of bytes at the end is ignored.
std::vector<std::uint8_t> rgba_to_rgb(std::span<const std::uint8_t> rgba) {
  std::vector<std::uint8_t> out;
  out.reserve(rgba.size() / 4 * 3);
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
    out.insert(out.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
  return out;
}

// Lists the cells row by row, with separators between cells but not around the grid. For a width
// of 1000, 3 columns and a separator of 10, cells are 326 wide and start at 0, 336 and 672; the
// last one takes the remainder and is 328 wide.
std::vector<CompositeCell> board_cells(const CompositeBoard& b) {
  const std::uint32_t W = std::max(b.output_width, 1u), H = std::max(b.output_height, 1u);
  const std::uint32_t S = b.separator ? b.separator->width_px : 0;
  const std::uint64_t cols = std::max<std::uint64_t>(b.cols, 1),
                      rows = std::max<std::uint64_t>(b.rows, 1);
  // The grid keeps at least one pixel row even when the reserves overlap: with a height of 1000,
  // 700 reserved on top and 500 below, it runs from 700 to 701.
  const std::uint32_t gt = std::min(b.reserve_top, H - 1);
  std::uint32_t gb = sat_sub(H, b.reserve_bottom);
  if (gb < gt + 1) gb = gt + 1;
  const std::uint32_t cw = std::uint32_t(sat_sub(W, sat_mul(cols - 1, S)) / cols);
  const std::uint32_t ch = std::uint32_t(sat_sub(gb - gt, sat_mul(rows - 1, S)) / rows);
  std::vector<CompositeCell> cells;
  // Only the reservation is capped, not the loops, so callers must bound rows * cols first, as
  // render_composite_board does.
  cells.reserve(std::size_t(std::min<std::uint64_t>(rows * cols, kMaxBoardCells)));
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t c = 0; c < cols; ++c) {
      CompositeCell cell;
      cell.index = r * cols + c;
      cell.x = sat_mul(c, sat_add(cw, S));
      cell.y = sat_add(gt, sat_mul(r, sat_add(ch, S)));
      cell.width = c + 1 == cols ? sat_sub(W, cell.x) : cw;
      cell.height = r + 1 == rows ? sat_sub(gb, cell.y) : ch;
      cells.push_back(cell);
    }
  return cells;
}

// Creates the parent folder if needed, encodes in memory, and writes only once the encoding has
// succeeded.
Status write_jpeg_srgb(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                       const fs::path& path, int quality) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  imaging::JpegEncoderSetup setup;
  setup.quality = quality;
  setup.full_chroma = true;
  ZV_TRY_VOID(imaging::embed_srgb_icc_profile(setup));
  if (width > 65535 || height > 65535) return fail("JPEG encode failed: image trop grande");
  ZV_TRY(auto jpeg, imaging::encode_jpeg(rgb, width, height, setup));
  static const std::uint8_t kExif[26] = {0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01,
                                         0x00, 0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00,
                                         0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  ZV_TRY(auto with_exif, imaging::encode_jpeg_with_exif(jpeg, kExif));
  return export_processor::write_export_file(path, with_exif);
}

// Paints in layers, so the order of the steps decides what covers what. The first failing photo
// fails the whole board, and nothing is written to disk before the final steps.
Result<std::string> render_composite_board(const CompositeRender& job, const host::App& app,
                                           const std::string& id) {
  const CompositeBoard& b = job.board;
  emit_progress(app, id, 5, "Préparation");
  const export_records::ExportRecipe recipe = board_recipe(job);
  const std::uint32_t W = std::max(b.output_width, 1u), H = std::max(b.output_height, 1u);
  const std::uint64_t rows = std::max<std::uint64_t>(b.rows, 1),
                      cols = std::max<std::uint64_t>(b.cols, 1);
  // Factors below 2^32 cannot overflow a 64-bit product; anything larger is treated as the maximum
  // and rejected by the check that follows.
  const std::uint64_t n_cells =
      rows > 0xFFFFFFFFull || cols > 0xFFFFFFFFull ? ~0ull : rows * cols;  // saturated
  // Has to come before the canvas is allocated and board_cells is called, since both grow with
  // these values.
  if (W > kMaxBoardSide || H > kMaxBoardSide || std::uint64_t(W) * H > kMaxBoardPixels ||
      n_cells > kMaxBoardCells)
    return fail(fmt::format("Planche trop grande: {} × {}, {} cases", W, H, n_cells));
  const Rgb white{255, 255, 255};
  const Rgb bg = parse_hex_color(b.background).value_or(white);
  const std::uint32_t S = b.separator ? b.separator->width_px : 0;
  const Rgb sep = b.separator ? parse_hex_color(b.separator->color).value_or(bg) : bg;
  const Rgb caption = colour_or(b.caption_background, bg);
  std::vector<std::uint8_t> canvas(std::size_t(W) * H * 4);
  // The separators are not drawn as lines: the canvas starts in their colour, the cells are
  // painted over it, and the gaps remain visible.
  fill_rect(canvas, W, H, 0, 0, W, H, S > 0 ? sep : bg);
  // Clamped to the height so that H - B and T - t below cannot wrap around.
  const std::uint32_t T = std::min(b.reserve_top, H), B = std::min(b.reserve_bottom, H);
  if (b.reserve_top > 0) fill_rect(canvas, W, H, 0, 0, W, T, colour_or(b.top_band_color, bg));
  if (b.reserve_bottom > 0)
    fill_rect(canvas, W, H, 0, H - B, W, B, colour_or(b.bottom_band_color, bg));
  if (b.band_line_px > 0) {
    const Rgb line = colour_or(b.band_line_color, bg);
    if (b.reserve_top > 0) {
      // The line lies inside the band, on the side facing the grid: with a top band of 100 and a
      // line of 4, it covers rows 96 to 99.
      const std::uint32_t t = std::min(b.band_line_px, T);
      fill_rect(canvas, W, H, 0, T - t, W, t, line);
    }
    if (b.reserve_bottom > 0)
      fill_rect(canvas, W, H, 0, H - B, W, std::min(b.band_line_px, B), line);
  }
  const auto cells = board_cells(b);
  const std::size_t N = std::max<std::size_t>(cells.size(), 1);
  std::size_t k = 0;
  for (const CompositeCell& cell : cells) {
    ++k;
    auto src = job.sources.find(cell.index);
    if (src == job.sources.end()) {
      fill_rect(canvas, W, H, cell.x, cell.y, cell.width, cell.height, bg);
    } else {
      const std::uint32_t w = cell.width, h = cell.height;
      std::uint32_t cb = 0;
      const bool captioned =
          !b.caption_slots || std::find(b.caption_slots->begin(), b.caption_slots->end(),
                                        cell.index) != b.caption_slots->end();
      if (captioned && b.caption_band > 0 && h > 0)
        cb = std::min(round_u32(float(std::min(w, h)) * b.caption_band), h / 2);
      // The minimum matters for a cell of height 0, where it keeps the scale in draw_photo above
      // zero.
      const std::uint32_t ah = std::max(h - cb, 1u);
      const CompositeSlot* slot = nullptr;
      for (const auto& s : b.slots)
        if (s.index == cell.index) {
          slot = &s;
          break;
        }
      const auto anon = anonymize_of(slot, b.anonymize_strength);
      auto img =
          export_processor::render_export_image(src->second.source_path, &src->second.adjustments,
                                                &src->second.transforms, anon ? &*anon : nullptr);
      if (!img)
        return fail("Rendu vignette échoué (" + src->second.source_path.string() +
                    "): " + img.error());
      ZV_TRY_VOID(draw_photo(canvas, W, H, cell, ah, *img, slot, bg));
      if (cb > 0) fill_rect(canvas, W, H, cell.x, cell.y + ah, w, cb, caption);
    }
    // Cells span 10 to 90 percent, and k is already counted for the current cell: with four cells
    // the steps are 30, 50, 70 and 90.
    emit_progress(app, id, std::uint8_t(std::min<std::size_t>(90, 10 + (80 * k) / N)),
                  "Composition");
  }
  for (const CompositeText& t : b.texts) {
    if (catalog::trim_unicode(t.text).empty()) continue;
    const Rgb c = parse_hex_color(t.color).value_or(white);
    const auto align = t.align == std::optional<std::string>("left") ? imaging::TextAlign::Left
                       : t.align == std::optional<std::string>("right")
                           ? imaging::TextAlign::Right
                           : imaging::TextAlign::Center;
    std::optional<std::string_view> family;
    if (t.font_family) family = *t.font_family;
    // The box is scaled from fractions to pixels, and the font never goes below 8 pixels, even on
    // a small board.
    imaging::draw_text_on_image(
        canvas, W, H, t.x * float(W), t.y * float(H), t.w * float(W), t.h * float(H), t.text,
        std::max(t.font_size * float(H), 8.0f),
        std::uint32_t(c[0]) | std::uint32_t(c[1]) << 8 | std::uint32_t(c[2]) << 16, family, align);
  }
  emit_progress(app, id, 92, "Filigrane");
  std::vector<std::uint8_t> rgb = rgba_to_rgb(canvas);
  canvas = {};
  auto marked = export_processor::apply_watermark(std::move(rgb), W, H, recipe);
  if (!marked) return fail("Filigrane échoué: " + marked.error());
  emit_progress(app, id, 96, "Enregistrement");
  const fs::path folder(job.output_folder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Création dossier échouée: " + ec.message());
  const fs::path path = folder / board_file_name(job.filename);
  // A recipe without a quality is saved at 90.
  if (auto w = write_jpeg_srgb(*marked, W, H, path, recipe.quality.value_or(90)); !w)
    return fail("Encodage JPEG échoué: " + w.error());
  emit_progress(app, id, 100, "Terminé");
  return path.string();
}

}  // namespace zv::reports
