// The catalogue reads of an export run through one read-only connection, opened at its first use
// and kept for the run: opening a connection reads the catalogue's whole schema, which costs more
// than copying a photo, and a run made three opens an item.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/core/time.h"
#include "zelvio/export/records/records.h"
#include "zelvio/imaging/exif.h"

namespace zv::export_queue {

using export_records::ExportRecipe;

// Each statement reads the catalogue as it is committed at that moment, as a connection of its
// own would. One thread at a time.
class SideConnection {
 public:
  explicit SideConnection(std::filesystem::path db_path) : db_path_(std::move(db_path)) {}
  const std::filesystem::path& db_path() const { return db_path_; }
  // The connection, or SQLite's message when it cannot be opened (tried again at the next call).
  Result<sql::Db*> get();

 private:
  std::filesystem::path db_path_;
  std::optional<sql::Db> db_;
};

// The same as the functions of the public headers that take a database path.
Result<ExportRecipe> load_export_recipe(SideConnection& reads, const std::string& recipe_id);
std::optional<imaging::ExifData> read_export_exif(SideConnection& reads,
                                                  const std::string& photo_id);
std::string resolve_export_folder_variables(const std::string& photo_id,
                                            const std::string& folder_template,
                                            const std::string& recipe_name, SideConnection& reads,
                                            SysTime now);
std::string patient_folder_name_for_photo(const std::string& photo_id, SideConnection& reads);

}  // namespace zv::export_queue
