// Removal of the empty folders that deleted patients, sessions and photos leave in the media
// folder. Both layouts are covered: the current one, media/patients/<pid>/sessions/<sid>/
// {raw,proxy,thumbs}, and the legacy one, media/<pid>/<sid>/{raw,proxy,thumb}.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/result.h"

namespace zv::catalog {

// Removes `folder` when it is an empty folder, then its parents while they become empty.
// Nothing at or above `stop` is touched, and a folder outside `stop` is left alone. Success
// when the folder does not exist (or vanished meanwhile); the removal's error otherwise (not
// empty, not a folder, access denied), nothing above it being touched then. Takes no lock.
Status remove_empty_folder_chain(const fs::path& folder, const fs::path& stop);

// Tidies the folders of one session in both layouts, below `media`. Ids that are not one
// plain path component are skipped (logged). Failures are ignored.
void tidy_session_folders(const fs::path& media, const std::string& patient_id,
                          const std::string& session_id);

// The command's work: for every patient and session row (trash included) runs the chain on
// the session's subfolders, the session folder and the patient folder, in both layouts.
// Answers the number of runs that reported success, or the database error's text. The caller
// holds the CatalogState lock for the whole run.
Result<std::uint64_t> catalog_cleanup_empty_folders(CatalogManager& m);

}  // namespace zv::catalog
