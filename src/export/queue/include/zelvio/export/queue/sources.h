// What every rendering of a photo outside the editor starts from: the photo rows of an export
// job, the replay of the edit history into ExportAdjustments and ExportTransforms, the choice
// between proxy and RAW original, and the stored EXIF record.
//
// The functions taking a connection run while the caller holds the catalogue lock and use its
// connection; read_export_exif opens a read-only connection of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/export/records/records.h"
#include "zelvio/gpu/model/export_adjustments.h"
#include "zelvio/imaging/exif.h"
#include "zelvio/settings/proxy_settings.h"

namespace zv::export_queue {

using export_records::ExportTransforms;

// ---- job source rows

struct ExportPhotoRow {
  std::string id;
  std::string original_filename;
  std::optional<std::string> proxy_path;  // absolute
  std::optional<std::string> raw_path;    // absolute
  std::optional<std::string> label;       // scenario view name, else custom label text
};

// The rows of the requested ids in request order, each once; unknown ids give nothing and
// unreadable rows are skipped. Fails only when the statement cannot be prepared or bound
// ("SQL error: …", "Query error: …").
Result<std::vector<ExportPhotoRow>> export_photo_rows(sql::Db& db,
                                                      const std::filesystem::path& root,
                                                      const std::vector<std::string>& ids);
// (id, name) of the recipes found, in the database's order.
Result<std::vector<std::pair<std::string, std::string>>> export_recipe_names(
    sql::Db& db, const std::vector<std::string>& ids);
// The scenario step's name; a missing row, a NULL name or a database error fails.
Result<std::string> scenario_view_name(sql::Db& db, const std::string& step_id);

// ---- replay of the edit history

// The photo's edits from its first history row up to its cursor, and its geometry. Fails with
// "Erreur préparation requête: …" or "Query error: …"; a malformed row is skipped.
// Prints "[ExportQueue] Ajustements chargés pour photo …" on standard output.
Result<std::pair<gpu::ExportAdjustments, ExportTransforms>> load_export_adjustments(
    sql::Db& db, const std::string& photo_id);

// Writes one history value at its dotted parameter path; an unknown path or an unusable value
// changes nothing or sets the path's fallback. Never fails.
void apply_adjustment_path(gpu::ExportAdjustments& a, const std::string& path, const json& value);
// An object flattened into paths under `prefix`, each leaf through apply_adjustment_path.
void merge_adjustment_object(gpu::ExportAdjustments& a, const std::string& prefix,
                             const json& value);
// The colorCalibration block (created with zeros) takes the value at one of its seven paths.
void set_color_calibration_path(gpu::ExportAdjustments& a, const std::string& path,
                                const json& value);
Result<std::vector<gpu::LocalMask>> parse_local_mask_list(const json& array);
Result<std::vector<gpu::HealSpot>> parse_heal_spot_list(const json& array);

// ---- source choice

// Sets colorSource, then decides whether the RAW original is decoded (true) and, if so, sets
// sourceIsRaw, exifOrientation and the crop in RAW pixels. Doubtful cases keep the proxy, with a
// warning under zelvio_lib::export::queue. Never fails.
bool choose_export_source(sql::Db& db, const std::string& photo_id,
                          const std::optional<std::string>& raw_path, ExportTransforms& t,
                          settings::ExportSourceMode mode);

// The photo's stored EXIF record; none on any failure. Any thread, no catalogue lock.
std::optional<imaging::ExifData> read_export_exif(const std::filesystem::path& db_path,
                                                  const std::string& photo_id);

}  // namespace zv::export_queue
