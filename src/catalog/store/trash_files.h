// The files of photo rows that a purge or an erasure deletes, read before the rows go and
// removed after they went: a failed removal then leaves an orphan file (logged), never a row
// whose original is gone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/photo_files.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

namespace fs = std::filesystem;

enum class Removal { Removed, Absent, Failed };

// Removes the file a stored path names inside `root`. A path that leaves the root, or names a
// folder, is refused and logged; a failed removal is logged as a leftover. A missing file is
// no failure.
Removal remove_stored_file(const fs::path& root, const std::optional<std::string>& stored);

// The same for a cached thumbnail, inside the thumbnail cache folder (nothing when unknown).
Removal remove_cached_thumbnail(const std::optional<fs::path>& cache_dir,
                                const std::optional<std::string>& stored);

// Removes every file of the photos, leaving shared RAW files in place. Failures are logged.
void remove_photo_files(const fs::path& root, const std::optional<fs::path>& cache_dir,
                        const std::vector<PhotoFiles>& photos);

// Removes a patient's folders in both layouts below the media folder, but no file a row or a
// record of a long write still names; an id that is not one plain name is refused (logged).
// Failures are logged.
void remove_patient_folders(CatalogManager& m, const std::string& pid);

// The hashtags of the photos that pass `photos` (a condition on photos, of ?1), read before the
// rows go: those no photo carries once they went were theirs alone, typed about them, and go
// with them (drop_hashtags_left_unused, in the deletion's transaction).
Result<std::vector<std::string>> hashtags_of_photos(sql::Db& db, const std::string& photos,
                                                    const std::string& id);
Status drop_hashtags_left_unused(sql::Db& db, const std::vector<std::string>& hashtags);

}  // namespace zv::catalog
