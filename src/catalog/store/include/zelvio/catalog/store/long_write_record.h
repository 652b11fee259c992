// The files a long write into the catalogue makes outside any one transaction (a case import:
// its staging folder in the upload folder, the originals, proxies and thumbnails it files
// under media/; a photo import: each photo's files, made ahead of its row), each written down
// in the catalogue folder before it is made. A kill leaves the record; the next opening removes
// its staging folder and those of its files that no row names, and nothing else. The record is
// then outside input (a damaged disk, a hand edit, another version): each path is folded as a
// row's is before it is compared with the rows, and only a regular file in a session's raw,
// proxy or thumbs folder, reached without a link, is removed. The record is locked while its
// writer lives, so an opening never takes a running import's record for a dead one.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/result.h"

namespace zv::catalog {

class LongWriteRecord {
 public:
  // Writes a new record, durably, naming `staging` when given (a folder directly in the upload
  // folder, not made yet). Fails with the system's text.
  static Result<LongWriteRecord> begin(const CatalogConfig& config,
                                       const std::optional<fs::path>& staging);
  LongWriteRecord(LongWriteRecord&& other) noexcept;
  LongWriteRecord& operator=(LongWriteRecord&&) = delete;
  // Leaves the record for the next opening (an early return); finish() is the normal end.
  ~LongWriteRecord();

  // Writes `file` (a path under the media folder) down durably; call before making it.
  Status will_write(const fs::path& file);

  // Writes down, in one line, the files of one photo about to be made: `stored`, the texts its
  // row will hold (paths under the media folder). Until settled(), the opening after a kill
  // removes those of them that no row names. Not synced: a killed process's writes stay, and
  // a sync a photo would cost the import more than its files' own writes (which are not
  // synced either).
  Status will_write_photo(const std::string& photo_id, const std::vector<std::string>& stored);
  // Writes down, in one line, files a long write makes or leaves without a row: the names a
  // pulled move gives a photo's files (before each is made) and the old names it leaves, the
  // files of rows a pull deletes. Each is removed at finish(), or at the opening after a kill,
  // when no row names it then. Not synced, as above.
  Status will_check(const std::vector<fs::path>& files);
  // The photo's files are named by its committed row, or removed: the opening passes them by.
  // Not synced: a lost line only makes the opening check files that a row names, and keep them.
  void settled(const std::string& photo_id);
  // Every writing call above may come from several threads at once.

  // The end of the import: its staging folder goes, the recorded files that no row names go,
  // then the record. Takes the catalogue lock for that.
  void finish(CatalogState& state);
  // The same, for a caller that holds the catalogue lock.
  void finish(CatalogManager& m);

 private:
  LongWriteRecord(CatalogConfig config, fs::path file, int fd);
  Status append(const json& line, bool sync);
  CatalogConfig config_;
  fs::path file_;
  int fd_ = -1;
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
};

// Carries out the records that killed imports left, skipping those a living writer holds.
// Called at opening with the catalogue lock held.
void finish_unfinished_long_writes(CatalogManager& m);

}  // namespace zv::catalog
