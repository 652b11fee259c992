// The files a long write into the catalogue makes outside any one transaction (a case import:
// its staging folder in the upload folder, the originals, proxies and thumbnails it files
// under media/), each written down in the catalogue folder before it is made. A kill leaves
// the record; the next opening removes its staging folder and those of its files that no row
// names, and nothing else. The record is locked while its writer lives, so an opening never
// takes a running import's record for a dead one.
#pragma once

#include <filesystem>
#include <string>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/result.h"

namespace zv::catalog {

class ImportRecord {
 public:
  // Writes a new record, durably, naming `staging` (a folder directly in the upload folder,
  // not made yet). Fails with the system's text.
  static Result<ImportRecord> begin(const CatalogConfig& config, const fs::path& staging);
  ImportRecord(ImportRecord&& other) noexcept;
  ImportRecord& operator=(ImportRecord&&) = delete;
  // Leaves the record for the next opening (an early return); finish() is the normal end.
  ~ImportRecord();

  // Writes `file` (a path under the media folder) down durably; call before making it.
  Status will_write(const fs::path& file);

  // The end of the import: its staging folder goes, the recorded files that no row names go,
  // then the record. Takes the catalogue lock for that.
  void finish(CatalogState& state);

 private:
  ImportRecord(CatalogConfig config, fs::path file, int fd);
  CatalogConfig config_;
  fs::path file_;
  int fd_ = -1;
};

// Carries out the records that killed imports left, skipping those a living writer holds.
// Called at opening with the catalogue lock held.
void finish_unfinished_imports(CatalogManager& m);

}  // namespace zv::catalog
