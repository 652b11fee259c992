// photo_apply_crop: a crop or straighten confirmed on a photo's proxy becomes the photo's
// cumulative crop (oriented-original pixels) and an edit of its history. No pixel is touched.
#include <fmt/format.h>

#include <cmath>
#include <string>

#include "cumulative_crop.h"
#include "geometry_common.h"
#include "zelvio/catalog/geometry/geometry_ops.h"
#include "zelvio/catalog/photos/edit_history.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/log.h"

namespace zv::geometry {

using geometry_model::CropParams;
using geometry_model::CropRect;
using geometry_model::frame_box;
using geometry_model::FrameBox;
using geometry_model::history_value_text;
using geometry_model::orientation_swaps;
using geometry_model::shortest_number;

namespace {

using Size = std::pair<std::uint32_t, std::uint32_t>;

std::string num(double v) { return shortest_number(v); }

// The columns a crop starts from. The width and height are the recorded proxy size and may lag
// behind the file; the original size is optional because it is filled in by the first crop.
struct CropRow {
  std::optional<std::int64_t> original_width, original_height;
  std::uint32_t width = 0, height = 0;
  std::int64_t orientation = 1;
  std::optional<std::string> raw_path, proxy_path;
  std::string geometry_model;
};

Result<CropRow> read_crop_row(sql::Db& conn, const std::string& id) {
  auto r = conn.query_row(
      "SELECT original_width, original_height, width, height, orientation, raw_path, "
      "proxy_path, COALESCE(geometry_model, 'parametric') FROM photos WHERE id = ?",
      {id}, [](const sql::Row& r) -> Result<CropRow> {
        CropRow c;
        ZV_TRY(c.original_width, r.get<std::optional<std::int64_t>>(0));
        ZV_TRY(c.original_height, r.get<std::optional<std::int64_t>>(1));
        ZV_TRY(c.width, r.get<std::uint32_t>(2));
        ZV_TRY(c.height, r.get<std::uint32_t>(3));
        ZV_TRY(c.orientation, r.get<std::int64_t>(4));
        ZV_TRY(c.raw_path, r.get<std::optional<std::string>>(5));
        ZV_TRY(c.proxy_path, r.get<std::optional<std::string>>(6));
        ZV_TRY(c.geometry_model, r.get<std::string>(7));
        return c;
      });
  if (!r) return fail("Erreur récupération dimensions photo: " + r.error());
  return r;
}

// Takes the message prefix from the caller, so a failure tells whether the size was being
// initialised or corrected.
Status write_original_size(sql::Db& conn, const std::string& id, Size s, const char* what) {
  auto r = conn.execute("UPDATE photos SET original_width = ?, original_height = ? WHERE id = ?",
                        {std::int64_t(s.first), std::int64_t(s.second), id});
  if (!r) return fail(std::string(what) + r.error());
  return {};
}

// Step 6 of the crop: the original's stored size, initialised or corrected from the file.
Result<Size> settle_original_size(sql::Db& conn, const std::string& id, const CropRow& row,
                                  const std::optional<fs::path>& raw) {
  const Size proxy{row.width, row.height};
  // If either side is missing, both are written again. The file's own size is preferred; without a
  // path, or when the file can't be read, the proxy's size stands in, so a crop can still be
  // computed.
  if (!row.original_width || !row.original_height) {
    if (!raw) {
      ZV_TRY_VOID(
          write_original_size(conn, id, proxy, "Erreur initialisation dimensions originales: "));
      ZV_INFO(kCommandsLog, "[CROP] Pas de raw_path, dimensions initialisées depuis proxy: {}x{}",
              row.width, row.height);
      return proxy;
    }
    auto read = image_size(*raw);
    if (read) {
      ZV_INFO(kCommandsLog, "[CROP] Dimensions REELLES lues du fichier (premier crop): {}x{}",
              read->first, read->second);
      ZV_TRY_VOID(
          write_original_size(conn, id, *read, "Erreur initialisation dimensions originales: "));
      return *read;
    }
    ZV_WARN(kCommandsLog, "[CROP] Impossible de lire dimensions du fichier {}: {}", raw->string(),
            read.error());
    ZV_TRY_VOID(
        write_original_size(conn, id, proxy, "Erreur initialisation dimensions originales: "));
    ZV_INFO(kCommandsLog, "[CROP] Fallback: dimensions initialisées depuis proxy: {}x{}", row.width,
            row.height);
    return proxy;
  }
  const Size stored{std::uint32_t(*row.original_width), std::uint32_t(*row.original_height)};
  // A stored size that differs from the proxy on either side is taken as the original's own. An
  // equal one may come from the proxy fallback above, so the file is consulted: stored 1500x1000
  // with a 1500x1000 proxy and a 6000x4000 file is corrected to 6000x4000, and later crops stop
  // here.
  if (*row.original_width != row.width || *row.original_height != row.height) {
    ZV_INFO(kCommandsLog, "[CROP] original_dims_raw existantes: {}x{}", stored.first,
            stored.second);
    return stored;
  }
  ZV_INFO(kCommandsLog,
          "[CROP] Dimensions originales DB ({}, {}) = proxy, probablement incorrectes",
          stored.first, stored.second);
  if (!raw) {
    ZV_WARN(kCommandsLog, "[CROP] Pas de raw_path, utilisation des dimensions DB");
    return stored;
  }
  // From here on a failed read is not an error: the stored size is still usable, so it is returned
  // and the problem logged.
  auto read = image_size(*raw);
  if (!read) {
    ZV_WARN(kCommandsLog, "[CROP] Impossible de lire dimensions du fichier {}: {}", raw->string(),
            read.error());
    return stored;
  }
  ZV_INFO(kCommandsLog, "[CROP] Dimensions REELLES lues du fichier: {}x{}", read->first,
          read->second);
  // An original that is no larger than its proxy ends here each time, without a needless write.
  if (*read == stored) {
    ZV_INFO(kCommandsLog, "[CROP] Dimensions fichier = dimensions DB, OK");
    return stored;
  }
  ZV_TRY_VOID(write_original_size(conn, id, *read, "Erreur mise à jour dimensions originales: "));
  ZV_INFO(kCommandsLog, "[CROP] DB mise à jour avec vraies dimensions: {}x{}", read->first,
          read->second);
  return *read;
}

// Records the rectangle as the user drew it, in frame pixels, not the cumulative one. The frame's
// size goes with it, because x=100 means nothing without knowing whether the frame was 1500 or
// 3000 wide.
std::string crop_history_value(const CropParams& p, Size frame) {
  json v{{"x", p.x},
         {"y", p.y},
         {"width", p.width},
         {"height", p.height},
         {"rotationAngle", p.rotation_angle},
         {"refWidth", frame.first},
         {"refHeight", frame.second}};
  // Written only when true, so an ordinary crop's history value has no such key.
  if (p.pad_outside) v["padOutside"] = true;
  return history_value_text(v);
}

void log_result_box(const CropParams& p, const CropRect& c) {
  // Built in a loop because the bar character takes several bytes in UTF-8 and can't be given to
  // the string constructor that repeats a single char.
  const std::string bar = [] {
    std::string s;
    for (int i = 0; i < 74; ++i) s += "═";
    return s;
  }();
  ZV_INFO(kCommandsLog, "╔{}╗", bar);
  ZV_INFO(kCommandsLog, "║ RESULTAT CROP CUMULATIF:");
  ZV_INFO(kCommandsLog, "║   INPUT:  proxy_space  = ({}, {}, {}x{})", p.x, p.y, p.width, p.height);
  ZV_INFO(kCommandsLog, "║   OUTPUT: cumulative   = ({}, {}, {}x{})", num(c.x), num(c.y),
          num(c.width), num(c.height));
  ZV_INFO(kCommandsLog, "║   Ces coordonnées seront utilisées pour extraire du RAW original");
  ZV_INFO(kCommandsLog, "╚{}╝", bar);
}

// Steps 2 to 20, under the catalogue lock; answers the history value to record.
Result<std::string> crop_under_lock(CatalogState& state, const CropParams& p) {
  ZV_TRY(auto g, catalog::lock_open_catalog(state));
  sql::Db& conn = (*g)->conn;
  const fs::path& root = (*g)->config.root_path;
  ZV_TRY(const CropRow row, read_crop_row(conn, p.photo_id));
  ZV_TRY(const auto raw, confined_path(root, row.raw_path));
  ZV_INFO(kCommandsLog,
          "[CROP] fiche: original={}x{} (pré-orientation) proxy={}x{} orientation={} "
          "modèle={}",
          opt_text(row.original_width), opt_text(row.original_height), row.width, row.height,
          row.orientation, row.geometry_model);
  ZV_TRY(const Size original, settle_original_size(conn, p.photo_id, row, raw));

  // The stored size is the one before orientation, while the crop is expressed in the oriented
  // picture. When the orientation exchanges the axes, a 6000x4000 original is treated as
  // 4000x6000; without this the scale would be taken from the wrong side.
  Size oriented = original;
  if (orientation_swaps(row.orientation)) {
    oriented = {original.second, original.first};
    ZV_INFO(kCommandsLog, "[CROP] Orientation {} nécessite swap des dimensions: {}x{} -> {}x{}",
            row.orientation, original.first, original.second, oriented.first, oriented.second);
  } else {
    ZV_INFO(kCommandsLog, "[CROP] Orientation {} - pas de swap: {}x{}", row.orientation,
            original.first, original.second);
  }
  ZV_INFO(kCommandsLog, "[CROP] original_dims orientées (pour calcul crop): {}x{}", oriented.first,
          oriented.second);

  // The file's actual size replaces the recorded one when it can be read; otherwise the row's
  // values stay as the reference for the frame.
  Size proxy{row.width, row.height};
  ZV_TRY(const auto proxy_file, confined_path(root, row.proxy_path));
  if (proxy_file)
    if (auto s = image_size(*proxy_file)) proxy = *s;

  // The frame's sides are divisors in the scale computation, so a missing or zero side has to be
  // refused before that.
  if (!p.source_width || !p.source_height || *p.source_width == 0 || *p.source_height == 0)
    return fail("CROP_SOURCE_REQUIRED: dimensions du cadre source manquantes");
  const Size frame{*p.source_width, *p.source_height};
  const bool row_is_frame = row.width == frame.first && row.height == frame.second;
  bool legacy = false;
  // The frame is the picture the user was looking at. In the "parametric" model it must be the
  // whole local proxy, and a different size is refused since the coordinates would refer to
  // another picture. For other models the mismatch is accepted and handled by composing with the
  // stored crop.
  if (frame != proxy) {
    if (row.geometry_model == "parametric")
      return fail(
          fmt::format("CROP_FRAME_MISMATCH: cadre reçu {}x{} ≠ proxy local {}x{} (fiche "
                      "{}x{})",
                      frame.first, frame.second, proxy.first, proxy.second, row.width, row.height));
    legacy = true;
  } else if (!row_is_frame) {
    ZV_WARN(kCommandsLog, "[CROP] fiche photo périmée ({}x{}) ≠ fichier proxy ({}x{}) → réparée",
            row.width, row.height, frame.first, frame.second);
    auto r = conn.execute("UPDATE photos SET width = ?1, height = ?2 WHERE id = ?3",
                          {std::int64_t(frame.first), std::int64_t(frame.second), p.photo_id});
    if (!r) return fail("Erreur réparation dimensions proxy: " + r.error());
  }

  // With a straightening angle the rectangle is limited by the box computed for the turned frame,
  // not by the frame itself.
  const FrameBox box = frame_box(frame.first, frame.second, p.rotation_angle);
  const CropRect crop{double(p.x), double(p.y), double(p.width), double(p.height),
                      p.rotation_angle};
  // Padding allows the rectangle to reach outside the picture, so it has its own, looser check.
  ZV_TRY_VOID(p.pad_outside ? check_padded_crop(crop, box) : check_crop_in_frame(crop, box));
  // Must be read before save_cumulative_crop overwrites the same columns.
  ZV_TRY(const auto existing, load_cumulative_crop(conn, p.photo_id));
  ZV_INFO(kCommandsLog,
          "[CROP] cadre={}x{} ({}) bbox={}x{} original orienté={}x{} cumulative "
          "existant={}",
          frame.first, frame.second,
          legacy ? "legacy → composition" : "proxy complet → premier crop", box.width, box.height,
          oriented.first, oriented.second, existing.has_value());
  std::optional<CropRect> compose_into;
  std::optional<Size> unrotated_source;
  if (legacy) {
    ZV_WARN(kCommandsLog,
            "[CROP] modèle {} : composition legacy avec le cumulative (cadre {}x{} ≠ "
            "fiche {}x{})",
            row.geometry_model, frame.first, frame.second, row.width, row.height);
    // With no stored crop to build on, this stays empty and the unrotated size is withheld below
    // too, so the calculation falls back to a first crop.
    compose_into = existing;
    unrotated_source = frame;
  }
  const CropRect cumulative =
      calculate_cumulative_crop(crop, frame.first, frame.second, oriented.first, oriented.second,
                                compose_into, compose_into ? unrotated_source : std::nullopt);
  log_result_box(p, cumulative);
  ZV_TRY_VOID(save_cumulative_crop(conn, p.photo_id, cumulative));
  ZV_INFO(kCommandsLog, "[CROP] Crop cumulatif sauvegardé en DB");
  return crop_history_value(p, frame);
}

}  // namespace

// Converts a rectangle from frame pixels to oriented-original pixels. It composes with the
// existing crop only when that crop and the unrotated size are both given; otherwise the frame is
// taken to show the whole original. The frame width must not be zero. The result carries the new
// crop's angle in both modes.
CropRect calculate_cumulative_crop(const CropRect& crop, std::uint32_t frame_w,
                                   std::uint32_t frame_h, std::uint32_t orig_w,
                                   std::uint32_t orig_h, const std::optional<CropRect>& existing,
                                   const std::optional<Size>& unrotated_source) {
  const std::string source =
      unrotated_source
          ? fmt::format("Some(({}, {}))", unrotated_source->first, unrotated_source->second)
          : "None";
  ZV_INFO(kCommandsLog,
          "[calculate_cumulative_crop] INPUT: crop_in_proxy=({}, {}, {}x{}, rot={}°), "
          "current_proxy_dims={}x{}, original_dims={}x{}, has_existing={}, unrotated_source={}",
          num(crop.x), num(crop.y), num(crop.width), num(crop.height), num(crop.rotation_angle),
          frame_w, frame_h, orig_w, orig_h, existing.has_value(), source);
  CropRect out;
  if (!existing || !unrotated_source) {
    // One scale, taken from the widths, serves both axes, so the rectangle keeps its proportions.
    // A 6000 wide original shown 1500 wide gives 4: the crop (100, 50, 600x400) becomes (400, 200,
    // 2400x1600).
    const double s = double(orig_w) / double(frame_w);
    ZV_INFO(kCommandsLog,
            "[calculate_cumulative_crop] FIRST CROP MODE: scale = original/proxy = ({}/{}, {}/{}) "
            "= ({:.4}, {:.4})",
            orig_w, frame_w, orig_h, frame_h, s, s);
    out = {crop.x * s, crop.y * s, crop.width * s, crop.height * s, crop.rotation_angle};
  } else {
    const CropRect& e = *existing;
    ZV_INFO(kCommandsLog,
            "[calculate_cumulative_crop] COMPOSE MODE: existing=({}, {}, {}x{}, rot={}°)", num(e.x),
            num(e.y), num(e.width), num(e.height), num(e.rotation_angle));
    // The frame shows only the existing crop, so the scale is that crop's size over the frame's.
    // The two axes are averaged to even out rounding: an existing crop of 3000x2000 shown at
    // 1500x1000 gives (2 + 2) * 0.5 = 2.
    const double u =
        (e.width / double(unrotated_source->first) + e.height / double(unrotated_source->second)) *
        0.5;
    ZV_INFO(kCommandsLog,
            "[calculate_cumulative_crop] COMPOSE MODE: uniform_scale={:.4} (scale_x={:.4}, "
            "scale_y={:.4})",
            u, u, u);
    ZV_INFO(kCommandsLog,
            "[calculate_cumulative_crop] COMPOSE MODE: crop_in_existing_space = ({:.1}, {:.1}, "
            "{:.1}x{:.1})",
            crop.x * u, crop.y * u, crop.width * u, crop.height * u);
    // The new offset is scaled, then added to the existing corner. With a scale of 2 and an
    // existing crop starting at (1000, 500), the crop (100, 50, 600x400) becomes (1200, 600,
    // 1200x800).
    out = {e.x + crop.x * u, e.y + crop.y * u, crop.width * u, crop.height * u,
           crop.rotation_angle};
  }
  ZV_INFO(kCommandsLog,
          "[calculate_cumulative_crop] OUTPUT: cumulative=({:.1}, {:.1}, {:.1}x{:.1}, rot={}°)",
          out.x, out.y, out.width, out.height, num(out.rotation_angle));
  return out;
}

// Replaces the stored crop; any composition with the previous one must already be in the
// rectangle. The same statement raises proxy_generation, so a changed crop always comes with a
// request for a new generation number.
Status save_cumulative_crop(sql::Db& conn, const std::string& photo_id, const CropRect& c) {
  auto r = conn.execute(
      "UPDATE photos SET\n"
      "  cumulative_crop_x = ?,\n"
      "  cumulative_crop_y = ?,\n"
      "  cumulative_crop_width = ?,\n"
      "  cumulative_crop_height = ?,\n"
      "  cumulative_crop_rotation = ?,\n"
      "  proxy_generation = proxy_generation + 1,\n"
      "  baked_transforms = json_object('crop', json('true'))\n"
      "WHERE id = ?",
      {c.x, c.y, c.width, c.height, c.rotation_angle, photo_id});
  if (!r) return fail("Erreur mise à jour crop cumulatif: " + r.error());
  return {};
}

// Tells two cases apart: a failed query is an error, while a photo not yet cropped gives an empty
// optional. The rectangle exists only if all four of its columns are set; a missing angle alone
// reads as 0.
Result<std::optional<CropRect>> load_cumulative_crop(sql::Db& conn, const std::string& photo_id) {
  auto r = conn.query_row(
      "SELECT cumulative_crop_x, cumulative_crop_y, cumulative_crop_width, "
      "cumulative_crop_height, COALESCE(cumulative_crop_rotation, 0) FROM photos WHERE id = ?",
      {photo_id}, [](const sql::Row& r) -> Result<std::optional<CropRect>> {
        ZV_TRY(auto x, r.get<std::optional<double>>(0));
        ZV_TRY(auto y, r.get<std::optional<double>>(1));
        ZV_TRY(auto w, r.get<std::optional<double>>(2));
        ZV_TRY(auto h, r.get<std::optional<double>>(3));
        ZV_TRY(double rot, r.get<double>(4));
        if (!x || !y || !w || !h) return std::optional<CropRect>{};
        return std::optional<CropRect>{CropRect{*x, *y, *w, *h, rot}};
      });
  if (!r) return fail("Erreur récupération crop cumulatif: " + r.error());
  return r;
}

// Refuses a rectangle under one pixel on a side, then one that leaves the box. One pixel of slack
// on each edge absorbs rounding: in a 1500 wide box, x=-1 with a width of 1502 ends at 1501 and
// passes, while a width of 1503 is refused.
Status check_crop_in_frame(const CropRect& c, FrameBox b) {
  if (c.width < 1 || c.height < 1)
    return fail(fmt::format("CROP_OUT_OF_FRAME: rect vide ({}x{})", num(c.width), num(c.height)));
  if (c.x < -1 || c.y < -1 || c.x + c.width > double(b.width) + 1 ||
      c.y + c.height > double(b.height) + 1)
    return fail(fmt::format("CROP_OUT_OF_FRAME: rect ({}, {}, {}x{}) hors du cadre {}x{}", num(c.x),
                            num(c.y), num(c.width), num(c.height), b.width, b.height));
  return {};
}

Status check_padded_crop(const CropRect& c, FrameBox b) {
  if (c.width < 1 || c.height < 1)
    return fail(fmt::format("CROP_OUT_OF_FRAME: rect vide ({}x{})", num(c.width), num(c.height)));
  const double bw = b.width, bh = b.height;
  // Measures the overlap with the box on each axis and requires at least one pixel. In a 1500 wide
  // box, x=-500 with a width of 600 overlaps by 100 and passes; x=-600 with the same width
  // overlaps by 0 and is refused.
  if (std::min(c.x + c.width, bw) - std::max(c.x, 0.0) < 1 ||
      std::min(c.y + c.height, bh) - std::max(c.y, 0.0) < 1)
    return fail(
        fmt::format("CROP_OUT_OF_FRAME: rect ({}, {}, {}x{}) sans zone commune avec le cadre {}x{}",
                    num(c.x), num(c.y), num(c.width), num(c.height), b.width, b.height));
  // Limits how much empty border can be asked for: a 1500 wide box allows a width of up to 4500.
  // Each axis is judged separately.
  if (c.width > 3 * bw || c.height > 3 * bh)
    return fail(fmt::format("CROP_PAD_TOO_LARGE: rect {}x{} plus de 3 fois le cadre {}x{}",
                            num(c.width), num(c.height), b.width, b.height));
  return {};
}

// Returns the sequence number of the history edit. The crop is saved first and the edit recorded
// afterwards, so a refused crop leaves no trace in the history.
Result<std::int64_t> photo_apply_crop(CatalogState& state, const host::App& app,
                                      const CropParams& p) {
  ZV_INFO(kCommandsLog, "[CROP] photo={} rect=({}, {}, {}x{}) rot={}° source={}x{} type={}",
          p.photo_id, p.x, p.y, p.width, p.height, num(p.rotation_angle), opt_text(p.source_width),
          opt_text(p.source_height), p.edit_type);
  // The catalogue lock is released when this call returns; the history step below receives the
  // state, not an open connection, and runs outside that hold.
  ZV_TRY(const std::string value, crop_under_lock(state, p));
  const std::string type = p.history_edit_type();
  ZV_TRY(const std::int64_t sequence,
         catalog::photo_add_edit_body(state, app, p.photo_id, type, type, value));
  ZV_INFO(kCommandsLog, "[CROP] photo_apply_crop terminé, sequence={}", sequence);
  return sequence;
}

}  // namespace zv::geometry
