// What a killed run leaves in the catalogue's own folders besides removal lists: temporaries
// of the staged-file writer. Cleared when a catalogue is opened.
#pragma once

#include <filesystem>
#include <optional>

#include "zelvio/catalog/store/catalog_manager.h"

namespace zv::catalog {

// Removes the abandoned staged-file temporaries of the catalogue folder (its whole tree, links
// not followed) and of the thumbnail cache folder; a living writer's stay. Failures are
// ignored.
void remove_abandoned_temporaries(const CatalogManager& m,
                                  const std::optional<std::filesystem::path>& cache_dir);

}  // namespace zv::catalog
