// The one road in for every source of photographs (the user's files, FTP, the hot folder,
// the Nikon link, Romexis): files, folders and camera URLs become photo rows of a session.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/host/app.h"

namespace zv::ingest {

inline constexpr const char* kImportTarget = "zelvio_lib::ingest::commands";

inline constexpr std::array<const char*, 21> ACCEPTED_EXTENSIONS = {
    "jpg", "jpeg", "png", "gif", "webp", "bmp", "tiff", "tif",  "cr2",  "cr3", "nef",
    "arw", "raf",  "dng", "orf", "rw2",  "pef", "srw",  "heic", "heif", "hif"};

// Whether the import takes the file by its name: the extension after the last dot (a leading
// dot alone not counting), any case, is one of ACCEPTED_EXTENSIONS. Nothing is read.
bool is_accepted_file(const std::filesystem::path& path);

struct SkippedFile {
  std::string name;
  std::string extension;  // ".txt" or "(sans extension)"
};

struct ImportedPhoto {
  std::string id;
  std::string session_id;
  std::string filename;
  std::string proxy_path;
  std::string thumb_path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  json exif;  // object or null
  std::optional<std::string> scenario_step_id;
  std::optional<std::string> scenario_step_name;
  std::optional<std::int64_t> scenario_step_position;
  ordered_json to_json() const;
};

// Adds the folder's accepted files to `files` and the others to `skipped`; an unreadable
// folder adds nothing.
void collect_files(const std::filesystem::path& folder, bool recursive,
                   std::vector<std::filesystem::path>& files, std::vector<SkippedFile>& skipped);
void record_skipped(const std::filesystem::path& path, std::vector<SkippedFile>& skipped);

// Nothing when the session may receive photos (or does not exist yet), else the refusal or
// the database's text.
Status check_session_for_import(sql::Db& conn, const std::string& session_id,
                                const std::string& patient_id);

// What became of one file of an import: a row, a duplicate of a photo of the session, or no row.
enum class FileOutcome { Imported, Duplicate, Failed };
struct FileResult {
  std::filesystem::path path;
  FileOutcome outcome;
  std::string error{};  // why a Failed file got no row, as ingest:error told it
  // The copy of the original its row names, for an Imported file that has one.
  std::optional<std::filesystem::path> original;
};

// `outcomes`, when given, receives one entry per file processed, in order; the answer is the
// same either way.
Result<std::vector<ImportedPhoto>> import_files(
    const host::App& app, const std::vector<std::string>& paths, const std::string& patient_id,
    const std::string& session_id, std::optional<bool> recursive,
    std::optional<std::string> acquisition_method, catalog::CatalogState& catalog,
    std::vector<FileResult>* outcomes = nullptr);

// Hands a newly imported photo to the practice-software push through the hook the integration
// installs at start-up; with none installed nothing happens. The hook must return at once.
using PushEnqueuer = void (*)(const host::App& app, const std::string& photo_id);
void set_push_enqueuer(PushEnqueuer hook);
void vdds_push_enqueue_photo(const host::App& app, const std::string& photo_id);

}  // namespace zv::ingest
