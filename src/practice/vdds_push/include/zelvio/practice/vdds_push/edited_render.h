// What a render of a catalogue photo with its saved edits needs, gathered for callers outside
// the export queue (the practice software's routes, the scenario mirror). They render with the
// export processor once the catalogue lock is released.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/result.h"
#include "zelvio/export/records/records.h"
#include "zelvio/gpu/model/export_adjustments.h"

namespace zv::vdds_push {

struct EditedRenderInputs {
  gpu::ExportAdjustments adjustments;
  export_records::ExportTransforms transforms;
  std::filesystem::path source;  // one of the two paths given
};

// Under the catalogue lock: the photo's edits (unedited when they cannot be read), the source
// choice of the export settings ("proxy" when they cannot be read) and the file to decode.
// Paths are absolute. "photo {id} sans fichier source" when neither is given.
Result<EditedRenderInputs> render_edited_photo(
    catalog::CatalogState& state, const std::string& photo_id,
    const std::optional<std::filesystem::path>& proxy_path,
    const std::optional<std::filesystem::path>& raw_path);

}  // namespace zv::vdds_push
