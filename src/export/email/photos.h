// Photos rendered as e-mail attachments: each photo with its edits and geometry into one JPEG
// (long edge at most 2048, quality 85) in the folder "zelvio_email" of the private temporary
// root. One preparation at a time: a later one waits, then empties the folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/export/records/records.h"
#include "zelvio/gpu/model/export_adjustments.h"
#include "zelvio/host/app.h"

namespace zv::email {

struct EmailPhotoSource {
  std::string photo_id;
  std::string original_filename;
  gpu::ExportAdjustments adjustments;
  std::optional<std::string> proxy_path;  // absolute
  std::optional<std::string> raw_path;    // absolute
  export_records::ExportTransforms transforms;
};

struct PreparedEmailPhoto {
  std::string file_path;
  std::string filename;
  ordered_json to_json() const;
};

// The attachment name: the last component of the original name with its extension made "jpg";
// empty when there is no last component.
std::string email_display_name(const std::string& original_filename);
// The recipe every e-mail photo is rendered with.
export_records::ExportRecipe email_recipe();

// Renders in order; the first failure ends the step and drops the list (files stay).
Result<std::vector<PreparedEmailPhoto>> render_email_photos(
    const std::vector<EmailPhotoSource>& photos, const std::filesystem::path& folder,
    const export_records::ExportRecipe& recipe);

Result<std::vector<PreparedEmailPhoto>> prepare_email_photos(
    const host::App& app, catalog::CatalogState& state, const std::vector<std::string>& photo_ids);

}  // namespace zv::email
