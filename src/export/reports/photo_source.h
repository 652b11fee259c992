// How a photo of the open catalogue becomes the file a render starts from, for boards, previews,
// clipboard copies and alignments. Runs under the catalogue lock, on its connection.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/export/records/records.h"
#include "zelvio/gpu/model/export_adjustments.h"
#include "zelvio/host/app.h"
#include "zelvio/settings/proxy_settings.h"

namespace zv::reports {

// A stored path as a full one: empty is none; "/…", "\…" or "?:…" as it is; else under the root.
std::optional<std::filesystem::path> absolute_stored_path(const std::filesystem::path& root,
                                                          const std::optional<std::string>& stored);

// The export-source preference of the proxy settings; "proxy" when they cannot be read.
settings::ExportSourceMode export_source_preference(const host::App& app);

struct PhotoSource {
  std::filesystem::path path;
  gpu::ExportAdjustments adjustments;
  export_records::ExportTransforms transforms;
};

// The photo's edits (neutral when they cannot be loaded), then the original or the proxy as the
// preference and the geometry allow; none when the photo has neither path.
std::optional<PhotoSource> resolve_photo_source(sql::Db& db, const std::string& photo_id,
                                                const std::optional<std::filesystem::path>& proxy,
                                                const std::optional<std::filesystem::path>& raw,
                                                settings::ExportSourceMode preference);

// The open catalogue under its lock, or "Lock error: " + the lock's text, or "Catalogue non
// ouvert".
Result<catalog::CatalogGuard> lock_catalog(catalog::CatalogState& state);

// The text of a failed hand-off to the pool for blocking work.
std::string blocking_failure(const std::string& reason);

}  // namespace zv::reports
