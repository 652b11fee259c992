// The files and folders an operation removes once its rows' commit has happened, written down
// before that commit and crossed out once removed: a purge, an erasure, the old proxy of a
// quarter turn. A kill between the commit and the last removal leaves the list in the
// catalogue folder; the next opening carries it out. Only what no row names any more is
// removed then, so a list whose commit never happened removes nothing that its rows kept.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/photo_files.h"

namespace zv::catalog {

struct RemovalList {
  std::vector<PhotoFiles> photos;
  std::optional<std::string> patient_id;                       // its folders go
  std::optional<std::pair<std::string, std::string>> session;  // (patient, session) tidied
};

// Writes the list durably (temporary name, sync, rename) into the catalogue folder.
Result<std::filesystem::path> record_removals(const std::filesystem::path& root,
                                              const RemovalList& list);

// Crosses a carried-out (or abandoned) list out.
void drop_removal_list(const std::filesystem::path& file);

// Removes what `list` names and no row names any more, then crosses `file` out. Called with
// the catalogue lock held, after the commit the list was written for.
void carry_out_removal_list(CatalogManager& m,
                            const std::optional<std::filesystem::path>& cache_dir,
                            const std::filesystem::path& file, const RemovalList& list);

// Carries out the lists a killed run left behind, then drops them. Paths stay confined to
// the catalogue and the thumbnail cache. Called with the catalogue lock held.
void finish_pending_removals(CatalogManager& m,
                             const std::optional<std::filesystem::path>& cache_dir);

}  // namespace zv::catalog
