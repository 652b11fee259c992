// The removal of files that nothing names any more, and the reading of the records that long
// writes leave in the catalogue folder (which name files not in any row yet). A deletion, a
// pulled move and the end of an import all remove through here, so that none of them takes a
// file that a row, a living patient's profile or a running import still names.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/catalog/store/catalog_manager.h"

namespace zv::catalog {

// A long write's record in the catalogue folder: <prefix><uuid><suffix>. The prefix is the one
// the first records (of imports alone) took: the records already on disk keep it.
inline constexpr std::string_view kLongWriteRecordPrefix = "pending-import-";
inline constexpr std::string_view kLongWriteRecordSuffix = ".jsonl";
inline constexpr std::size_t kMaxLongWriteRecordBytes = 64 * 1024 * 1024;

// What a record's lines name.
struct LongWriteRecordLines {
  std::optional<fs::path> staging;
  std::vector<std::string> files;  // each as a row names it
};

// Reads a record's complete lines (a line a kill cut short was written before its file was
// made). The record is outside input (a damaged disk, a hand edit, another version): only a
// staging folder directly in the upload folder and files directly in a session's raw, proxy or
// thumbs folder are kept, each folded as a row's path is.
LongWriteRecordLines parse_long_write_record(const CatalogConfig& c, const std::string& text);

// Removes what `paths` name below the media folder and nothing that a photo row, a living
// patient's profile folder or a record of a long write still names: a file goes when none
// names it, a folder (never walked through a link) loses the files none names and then its
// folders left empty, itself included. Called with the catalogue lock held, after the commit
// that left the paths unnamed.
void remove_unless_named(CatalogManager& m, const std::vector<fs::path>& paths);

}  // namespace zv::catalog
