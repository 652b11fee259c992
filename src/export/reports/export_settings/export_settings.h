// The catalogue-wide export settings in table export_settings: free JSON values by key, kept as
// canonical text (compact, object keys in byte order) so that an unchanged value is never
// rewritten; and the shared watermark image, carried in the value "watermark_image" as Base64
// with its SHA-256 digest and kept on each workstation as "<digest>.<ext>" in "watermarks".
// Synchronous; the catalogue lock is held for the statements only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::reports {

inline constexpr std::size_t kMaxWatermarkBytes = 4194304;

Result<json> export_settings_get(catalog::CatalogState& state);
Status export_settings_set(catalog::CatalogState& state, const std::string& key, const json& value);
Result<std::string> export_settings_set_watermark_image(catalog::CatalogState& state,
                                                        const std::string& path);
Result<std::optional<std::string>> export_settings_watermark_image_path(
    catalog::CatalogState& state);

// The first five ASCII letters or digits, lower-cased; "png" when there is none.
std::string normalize_watermark_ext(const std::string& text);
// The file of the value in `folder`, written when missing; none when the value has no digest or
// data. Only bytes whose SHA-256 is the value's digest are written.
Result<std::optional<std::filesystem::path>> materialize_watermark_file(
    const std::filesystem::path& folder, const json& value);

}  // namespace zv::reports
