// The gallery's photo row: a photo with its session, patient, custom label and scenario step,
// its stored paths made absolute.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "zelvio/core/json.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/host/app.h"

namespace zv::catalog {

// The select list of the page statement, over photos p, sessions s, patients pat,
// custom_labels cl and the scenario steps st; one expression per field, in field order.
extern const char* const kGalleryPhotoColumns;

struct GalleryPhoto {
  std::string id;
  std::string session_id;
  std::string patient_id;
  std::string patient_name;
  std::string patient_type;
  std::optional<std::string> thumb_path;
  std::optional<std::string> cached_thumbnail_path;
  std::optional<std::string> proxy_path;
  std::optional<std::string> raw_path;
  std::int32_t rating = 0;
  std::string pick_status;
  std::string color_label;
  std::optional<std::string> label_text;
  std::string captured_at;
  std::string created_at;
  std::string original_filename;
  std::optional<std::string> session_title;
  std::optional<std::string> session_date;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  bool is_reference = false;
  std::optional<std::int32_t> orientation;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> byte_size;
  std::optional<std::string> captured_at_exif;
  std::optional<std::int32_t> original_width;
  std::optional<std::int32_t> original_height;
  std::optional<double> cumulative_crop_x;
  std::optional<double> cumulative_crop_y;
  std::optional<double> cumulative_crop_width;
  std::optional<double> cumulative_crop_height;
  std::optional<std::int32_t> proxy_generation;
  std::optional<std::string> baked_transforms;
  std::optional<std::string> exif_json;
  std::optional<std::string> last_edited_at;
  std::optional<std::string> parent_id;
  bool has_metadata = false;
  std::optional<std::string> scenario_step_name;

  // Strict by column type (a REAL width is an error with the database's description); the
  // paths resolved against the catalogue root and the per-user thumbnail cache.
  static Result<GalleryPhoto> from_row(const sql::Row& row, const std::filesystem::path& root,
                                       const host::App& app);
  // 38 members in field order, null for absent values.
  ordered_json to_json() const;
};

}  // namespace zv::catalog
