// A patient's photos as a series: session after session, within a session the photos filed in
// a view of its scenario by view, then the unfiled ones by capture time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/core/result.h"

namespace zv::catalog {

class CatalogManager;

struct SeriesOrderPhoto {
  std::string id;
  std::string captured_at;                             // EXIF capture time, else the import time
  std::optional<std::string> cached_thumbnail;         // as stored
  std::optional<std::filesystem::path> proxy_path;     // absolute
  std::optional<std::filesystem::path> original_path;  // absolute (raw_path)
  std::optional<std::string> session_title;
  std::string created_at;  // "" when NULL
  // The step of the session's current scenario the photo is filed in; none otherwise.
  std::optional<std::string> step_name;
  std::optional<std::int64_t> step_position;
  std::optional<std::string> step_id;
  bool is_profile_photo = false;
};

// Live, non-reference photos of the patient's live sessions (only `session_id`'s when given),
// in series order. The caller holds the catalogue lock.
Result<std::vector<SeriesOrderPhoto>> patient_photos_in_series_order(
    CatalogManager& catalog, const std::string& patient_id,
    const std::optional<std::string>& session_id);

}  // namespace zv::catalog
