// The files of photo rows that a purge or an erasure deletes, read before the rows go and
// removed after they went: a failed removal then leaves an orphan file (logged), never a row
// whose original is gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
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

// What the user put on the photos that pass `photos` (a condition on photos, of ?1): their
// hashtags and their labels, with the number of those photos carrying each label. Read before
// the rows go: a hashtag or user label no photo (live or in the trash) carries once they went
// was theirs alone, typed about them, and goes with them (drop_what_was_theirs_alone, in the
// deletion's transaction); a label that stays counts the photos that went no more.
struct PutOnPhotos {
  std::vector<std::string> hashtags;
  std::vector<std::pair<std::string, std::int64_t>> labels;
};
Result<PutOnPhotos> put_on_photos(sql::Db& db, const std::string& photos, const std::string& id);
Status drop_what_was_theirs_alone(sql::Db& db, const PutOnPhotos& put);

}  // namespace zv::catalog
