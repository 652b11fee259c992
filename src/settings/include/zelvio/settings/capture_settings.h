// The capture settings of this machine (capture_settings.json in the configuration folder):
// the orientation override for arriving photos, the arrival methods it holds for, the
// acquisition method chosen last and the folder last watched. Any thread may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::settings {

// The orientation given to arriving photos. JSON: {"mode":"Auto"},
// {"mode":"Force","value":6} (an EXIF orientation code), {"mode":"RotateFromExif","value":90}
// (degrees from the photo's own orientation); also read as ["Force", 6] or ["Auto", null].
struct OrientationOverride {
  enum class Mode { Auto, Force, RotateFromExif };
  Mode mode = Mode::Auto;
  std::int32_t value = 0;  // unused for Auto

  static Result<OrientationOverride> from_json(const json& j);
  ordered_json to_json() const;
  bool operator==(const OrientationOverride&) const = default;
};

// Writes the override as an object into `out`: "mode" first, "value" only for Force and
// RotateFromExif.
void write_orientation_override(const OrientationOverride& o, ordered_json& out);

struct CaptureSettings {
  OrientationOverride orientation_override;            // "orientationOverride"
  bool apply_to_ftp = true;                            // "applyToFtp"
  bool apply_to_ccapi = true;                          // "applyToCcapi"
  std::optional<std::string> last_acquisition_method;  // "lastAcquisitionMethod", null when absent
  std::optional<std::string> hotfolder_watch_path;     // "hotfolderWatchPath", null when absent

  // The three first keys are required; also read as a five-element array in field order.
  static Result<CaptureSettings> from_json(const json& j);
  ordered_json to_json() const;
  bool operator==(const CaptureSettings&) const = default;
};

// The stored record; the defaults (CaptureSettings{}) when there is no file, which is not
// created. Fails with the folder's message, "Erreur lecture capture_settings: …" or "Erreur
// parse capture_settings: …".
Result<CaptureSettings> read_capture_settings();
// Replaces the file with `settings`. Fails with the folder's message or "Erreur écriture
// capture_settings: …".
Status update_capture_settings_body(const CaptureSettings& settings);

// What the command `update_capture_settings` stores: the keys present in `given` (a
// CaptureSettings object, already checked) replace those of the stored record and the others
// keep their stored values, so that a caller sending only the override does not erase the
// method or the watched folder. A stored file that cannot be read or parsed is replaced from
// the defaults. Runs under the lock that update_capture_settings_body takes; answers the
// stored record.
Result<CaptureSettings> merge_capture_settings(const json& given);

}  // namespace zv::settings
