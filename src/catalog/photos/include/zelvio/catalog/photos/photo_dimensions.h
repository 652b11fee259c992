// What the workstation fills in for a photo from its files once they are in place.
#pragma once

#include <filesystem>
#include <string>

#include "zelvio/catalog/catalog_state.h"

namespace zv::catalog {

// Sets the photo's width and height from the proxy file's header whenever it reads, and its
// original size (RAW files through the RAW decoder program) and EXIF data only where they are
// missing (NULL, 0 or ""), each with updated_at left as it was. Locks the catalogue twice (to
// read what is missing, then to write), never across file reads. Reports nothing: a failure
// leaves its columns as they were; without an open catalogue nothing is done.
void fill_photo_dimensions(CatalogState& state, const std::string& photo_id,
                           const std::filesystem::path& original_path,
                           const std::filesystem::path& proxy_path);

}  // namespace zv::catalog
