// The bodies of the geometry and proxy commands. Each takes the shared catalogue state and the
// application handle and answers a value or a French message; the catalogue lock is taken
// inside (callers must not hold it). Thumbnails are requested after the lock is released and
// only on success.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/catalog/geometry_model/crop_records.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/host/app.h"

namespace zv::geometry {

using geometry_model::CropParams;

using catalog::CatalogState;

// ---- crop, quarter turn, crop removal (synchronous; the lock is held across their file reads
// and the quarter turn's proxy rewrite) ----

// The new history sequence. Refusals: "CROP_SOURCE_REQUIRED: …", "CROP_FRAME_MISMATCH: …",
// "CROP_OUT_OF_FRAME: …", "CROP_PAD_TOO_LARGE: …"; database failures as French sentences.
Result<std::int64_t> photo_apply_crop(CatalogState& state, const host::App& app,
                                      const CropParams& params);

struct RotationResult {
  std::int32_t new_orientation = 1;
  std::int32_t width = 0, height = 0;
  bool crop_cleared = false;
  ordered_json to_json() const;
};
// Turns the proxy's pixels by "right", "left" or "180" (any other text counts as "left" for the
// pixels, the code and the size). The new proxy is made before anything changes, then the row,
// the history and the file change together in one transaction; on any failure none of them has.
Result<RotationResult> photo_rotate_orientation(CatalogState& state, const host::App& app,
                                                const std::string& photo_id,
                                                const std::string& direction, bool skip_history);

// The new cursor (-1 without rows).
Result<std::int64_t> photo_clear_crop(CatalogState& state, const host::App& app,
                                      const std::string& photo_id);

struct RemoveTransformResult {
  std::optional<std::string> removed_type;
  std::int64_t new_sequence = -1;
  bool has_remaining_crop = false;
  ordered_json to_json() const;
};
Result<RemoveTransformResult> photo_remove_last_transform(CatalogState& state, const host::App& app,
                                                          const std::string& photo_id);

// ---- proxy sizes (synchronous) ----

// True when the row's width and height were changed to the given size.
Result<bool> photo_sync_proxy_dims(CatalogState& state, const std::string& photo_id,
                                   std::uint32_t width, std::uint32_t height);
// Parametric photos with an original whose stored proxy side passes the proxy size by 2 %.
Result<std::vector<std::string>> catalog_list_oversize_proxies(
    CatalogState& state, const host::App& app, const std::optional<std::string>& session_id,
    std::optional<std::uint32_t> limit);

// ---- proxy rebuilds (asynchronous commands; file work on the blocking pool) ----

struct GeometryMigrationResult {
  std::string status;
  std::int32_t proxy_generation = 0;
  std::int32_t width = 0, height = 0;
  std::string geometry_model;
  bool migrated_crop = false;
  ordered_json to_json() const;
};
Result<GeometryMigrationResult> photo_migrate_geometry(CatalogState& state, const host::App& app,
                                                       const std::string& photo_id);

// Photos whose proxy carries no ICC profile although their original has a colour profile that
// converts to sRGB, newest first. Photos found not to need it are remembered for the process.
Result<std::vector<std::string>> catalog_list_color_unmanaged_proxies(
    CatalogState& state, const host::App& app, const std::optional<std::string>& session_id,
    std::optional<std::uint32_t> limit);

// "skipped_no_raw", "skipped_no_proxy", "noop", "skipped_dims" or "converted" (the proxy rebuilt
// in sRGB at its size, its thumbnail rewritten, generation + 1, "proxy-regenerated", a forced
// thumbnail queued).
Result<std::string> photo_color_migrate(CatalogState& state, const host::App& app,
                                        const std::string& photo_id);

// {"status": "ok" | "repaired" | "damaged" | "missing_both", "proxyGeneration": n or null}.
Result<ordered_json> photo_check_and_repair_proxy(CatalogState& state, const host::App& app,
                                                  const std::string& photo_id);

}  // namespace zv::geometry
