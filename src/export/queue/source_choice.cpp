/*
 * Decides whether a photo is exported from its RAW file or from its proxy, and reads the EXIF data
 * stored for it in the catalogue. The choice goes through the mode, the file on disk, the photo's
 * geometry row and the crop, and the first check that fails means the proxy. The outcome goes back
 * through the caller's ExportTransforms, with a flag telling whether the RAW fields were filled
 * in. The EXIF reader works on a SideConnection, either one made for a single call or one the
 * caller keeps.
 */
#include <fmt/format.h>

#include <cmath>
#include <system_error>

#include "common.h"
#include "side_reads.h"
#include "zelvio/core/log.h"
#include "zelvio/export/queue/sources.h"

namespace zv::export_queue {

using export_records::ExportCropRect;
using export_records::ExportTransforms;
namespace {

struct Geometry {
  std::optional<std::string> model;
  std::int64_t orientation = 1;
  std::optional<double> cx, cy, cw, ch;
  double crop_rotation = 0;
  std::int64_t width = 0;
  std::optional<std::int64_t> original_width, original_height;
};

// The indexes in the callback follow the order of the SELECT list, so a column added in the middle
// shifts those after it. An unknown photo id is an error, not an empty Geometry.
Result<Geometry> read_geometry(sql::Db& db, const std::string& photo_id) {
  return db.query_row(
      "SELECT geometry_model, orientation, cumulative_crop_x, cumulative_crop_y, "
      "cumulative_crop_width, cumulative_crop_height, COALESCE(cumulative_crop_rotation, 0), "
      "width, height, original_width, original_height FROM photos WHERE id = ?",
      {photo_id}, [](const sql::Row& r) -> Result<Geometry> {
        Geometry g;
        ZV_TRY(g.model, r.get<std::optional<std::string>>(0));
        ZV_TRY(g.orientation, r.get<std::int64_t>(1));
        ZV_TRY(g.cx, r.get<std::optional<double>>(2));
        ZV_TRY(g.cy, r.get<std::optional<double>>(3));
        ZV_TRY(g.cw, r.get<std::optional<double>>(4));
        ZV_TRY(g.ch, r.get<std::optional<double>>(5));
        ZV_TRY(g.crop_rotation, r.get<double>(6));
        ZV_TRY(g.width, r.get<std::int64_t>(7));
        ZV_TRY(auto height, r.get<std::int64_t>(8));
        (void)height;
        ZV_TRY(g.original_width, r.get<std::optional<std::int64_t>>(9));
        ZV_TRY(g.original_height, r.get<std::optional<std::int64_t>>(10));
        return g;
      });
}

}  // namespace

// On false, source_is_raw, exif_orientation and crop in t are still what the caller passed. On
// true, crop has gone from the scale of the displayed image to that of the original.
bool choose_export_source(sql::Db& db, const std::string& photo_id,
                          const std::optional<std::string>& raw_path, ExportTransforms& t,
                          settings::ExportSourceMode mode) {
  const bool has_raw = raw_path && !raw_path->empty();
  // Set before the mode is looked at, so an export from the proxy still carries the RAW path here.
  t.color_source = has_raw ? raw_path : std::nullopt;
  if (mode == settings::ExportSourceMode::Proxy || !has_raw) return false;
  std::error_code ec;
  const auto status = fs::status(*raw_path, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    ZV_WARN(kLogTarget, "[Export] RAW introuvable pour {} ({}) → repli proxy", photo_id, *raw_path);
    return false;
  }
  auto g = read_geometry(db, photo_id);
  if (!g) {
    ZV_WARN(kLogTarget, "[Export] Lecture géométrie échouée pour {} → repli proxy: {}", photo_id,
            g.error());
    return false;
  }
  // A NULL model also differs from the literal, so such a photo takes the proxy too, without a log
  // line.
  if (g->model != "parametric") return false;
  // The four values count only together: one NULL among them is the same as no cumulative crop.
  const bool cumulative = g->cx && g->cy && g->cw && g->ch;
  std::optional<ExportCropRect> crop;
  if (!t.crop) {
    if (cumulative)
      ZV_WARN(kLogTarget,
              "[Export] {} : cumulative_crop résiduel sans crop affiché → ignoré (plein cadre)",
              photo_id);
  } else if (!cumulative) {
    ZV_WARN(kLogTarget, "[Export] {} : crop d'historique sans cumulative RAW fiable → repli proxy",
            photo_id);
    return false;
  } else {
    // The scale below needs the original's size, and a width above zero to divide by.
    if (!g->original_width || !g->original_height || g->width <= 0) {
      ZV_WARN(kLogTarget,
              "[Export] {} : dims original inconnues → repli proxy (cohérence crop invérifiable)",
              photo_id);
      return false;
    }
    const ExportCropRect& shown = *t.crop;
    // EXIF orientations 5 to 8 swap the axes, so the displayed width runs along the original's
    // height. With an original of 6000 x 4000, orientation 6 and a width of 1000, the scale is
    // 4000 / 1000 = 4.
    const bool turned = g->orientation >= 5 && g->orientation <= 8;
    const double scale =
        double(turned ? *g->original_height : *g->original_width) / double(g->width);
    const double expected = double(shown.width) * scale;
    const double deviation = std::abs(*g->cw - expected) / expected;
    // With a scale of 4, a shown width of 500 expects 2000: a stored width of 1920 is 4% off and
    // is kept, one of 1880 is 6% off and is replaced. An expected width of one pixel or less is
    // not judged, as the ratio means nothing there.
    if (expected > 1.0 && deviation > 0.05) {
      ZV_WARN(kLogTarget,
              "[Export] {} : cumulative_crop périmé (w réel {:.0f} vs attendu {:.0f}, écart "
              "{:.0f}%) → crop RAW RECALCULÉ depuis l'affiché",
              photo_id, *g->cw, expected, deviation * 100);
      crop = ExportCropRect{float(shown.x * scale),      float(shown.y * scale), float(expected),
                            float(shown.height * scale), shown.rotation_angle,   shown.pad_outside};
    } else {
      // Here the rotation comes from the catalogue with the rest of the rectangle, while the
      // recomputed crop takes the displayed one. pad_outside is not in the row, so both take it
      // from the displayed crop.
      crop = ExportCropRect{float(*g->cx), float(*g->cy),    float(*g->cw),
                            float(*g->ch), g->crop_rotation, shown.pad_outside};
    }
  }
  // Written after the last fallback, so no return of false leaves t half changed.
  t.source_is_raw = true;
  t.exif_orientation = std::int32_t(g->orientation);
  t.crop = crop;
  ZV_INFO(kLogTarget, "[Export] {} : export depuis le RAW (orientation EXIF={}, crop={})", photo_id,
          g->orientation, cumulative ? "true" : "false");
  return true;
}

std::optional<imaging::ExifData> read_export_exif(const fs::path& db_path,
                                                  const std::string& photo_id) {
  SideConnection reads(db_path);
  return read_export_exif(reads, photo_id);
}

// No connection, no such photo, a NULL column and JSON that does not parse all give nullopt, so
// the caller cannot tell them apart.
std::optional<imaging::ExifData> read_export_exif(SideConnection& reads,
                                                  const std::string& photo_id) {
  auto db = reads.get();
  if (!db) return std::nullopt;
  auto text = (*db)->query_value<std::optional<std::string>>(
      "SELECT exif_json FROM photos WHERE id = ?1", {photo_id});
  if (!text || !*text) return std::nullopt;
  auto exif = imaging::ExifData::from_json_text(**text);
  if (!exif) return std::nullopt;
  return std::move(exif).value();
}

}  // namespace zv::export_queue
