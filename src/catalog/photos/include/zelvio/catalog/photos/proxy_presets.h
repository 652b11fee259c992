// Proxy presets: named sets of develop adjustments kept in table proxy_presets (forty values,
// a luma curve, an optional full adjustments document), one of which may be the default for RAW
// import. Every adjustment value is a 32-bit float in every form; nothing is range-checked.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

inline constexpr std::size_t kPresetAdjustmentCount = 40;

// One of the forty adjustment values: its JSON key and its column, from brightness to grain.
struct PresetAdjustmentField {
  const char* key;
  const char* column;
};
const std::array<PresetAdjustmentField, kPresetAdjustmentCount>& preset_adjustment_fields();

struct CurvePoint {
  float x = 0;  // input level
  float y = 0;  // output level
  bool operator==(const CurvePoint&) const = default;
};

// What preset creation and update receive. Every field is optional; null counts as absent.
struct PresetParams {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::array<std::optional<float>, kPresetAdjustmentCount> adjustments;
  std::optional<std::vector<CurvePoint>> luma_curve_points;  // "lumaCurvePoints": [[x, y], ...]
  std::optional<std::string> adjustments_json;               // "adjustmentsJson", kept as text

  // An object (keys exact, unknown keys skipped) or an array of exactly 44 elements by
  // position. Numbers become the nearest 32-bit float (infinite beyond its range).
  static Result<PresetParams> from_json(const json& j);
};

// The stored curve: [{"input":x,"output":y},...] compact, a non-finite value written null.
std::string curve_points_to_json(const std::vector<CurvePoint>& points);

// The 48 columns of preset_get (id, name, description, the forty values, luma_curve_json,
// is_default_for_raw_import, created_at, updated_at, adjustments_json) as a ProxyPreset object;
// the database's text when a column does not read. An unreadable curve or document is null.
Result<ordered_json> read_proxy_preset(const sql::Row& row);
// The 6 columns of preset_list (id, name, description, is_default_for_raw_import, created_at,
// updated_at) as a ProxyPresetSummary object.
Result<ordered_json> read_proxy_preset_summary(const sql::Row& row);

// ---- the commands' bodies ----
// Each holds the catalogue lock throughout and answers "Database lock error: …" for a poisoned
// lock or "Catalogue non ouvert" before anything else. Unknown ids are no failure.

// Newest first. "Failed to prepare query: …", "Failed to collect results: …".
Result<ordered_json> preset_list(CatalogState& state);
// "Preset not found: …" on any failure.
Result<ordered_json> preset_get(CatalogState& state, const std::string& preset_id);
// The new id, "preset_" and a UUID. "Name is required", "Failed to insert preset: …".
Result<std::string> preset_create(CatalogState& state, const PresetParams& params);
// Writes only the fields present, with updated_at; nothing at all when none is present.
// "Failed to update preset: …".
Status preset_update(CatalogState& state, const std::string& preset_id, const PresetParams& params);
// "Failed to delete preset: …".
Status preset_delete(CatalogState& state, const std::string& preset_id);
// Clears the mark on every preset, then sets it on this one. "Failed to clear defaults: …",
// "Failed to set default: …".
Status preset_set_default_for_raw(CatalogState& state, const std::string& preset_id);

}  // namespace zv::catalog
