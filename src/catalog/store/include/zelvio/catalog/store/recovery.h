// Recovery of originals: every live photo's original file copied out of the catalogue into a
// folder the user chose, as <patient>/<DD-MM-YYYY>/<original name>, so that the files can be
// read without the application. The catalogue is only read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/host/app.h"

namespace zv::catalog {

inline constexpr const char* kRecoverProgressEvent = "recover-photos-progress";

struct RecoverRow {
  std::optional<std::string> prenom;
  std::optional<std::string> nom;
  std::optional<std::string> captured_at;
  std::string raw_path;
  std::optional<std::string> original_filename;
};

struct RecoverRows {
  std::vector<RecoverRow> rows;
  CatalogConfig config;
};

struct RecoverPlanEntry {
  fs::path source;      // inside the catalogue root; empty when `refused` is set
  fs::path dest;        // patient folder / date folder / file name, relative to the chosen folder
  std::string refused;  // why the stored path was not followed
};

struct RecoverReport {
  std::uint64_t total = 0;
  std::uint64_t copied = 0;
  std::uint64_t skipped = 0;  // already at the target with the same content
  std::uint64_t missing = 0;
  std::uint64_t failed = 0;
  std::string dest;

  ordered_json to_json() const;
};

// done, total
using RecoverProgressFn = std::function<void(std::uint64_t, std::uint64_t)>;

// The rows of the live photos of non-demonstration patients that have an original, ordered by
// patient name, session date and photo creation, with a copy of the catalogue's record.
// Holds the CatalogState lock only while it reads. "Catalogue non ouvert" or the database
// error's text.
Result<RecoverRows> load_recover_rows(CatalogState& state);

// One entry per distinct raw_path text. Targets are unique ignoring letter case: a name
// already taken gets the first free " (n)" suffix, n from 2. A stored path that leaves the
// root gives an entry with `refused` set. Touches no file.
std::vector<RecoverPlanEntry> build_recover_plan(const std::vector<RecoverRow>& rows,
                                                 const fs::path& root);

// A name usable as one file or folder name: the characters Windows refuses become "-",
// control characters spaces, blanks are trimmed and trailing dots and spaces dropped; the
// fallback when nothing usable is left.
std::string sanitize_name(std::string_view name, std::string_view fallback);

// True when the text is empty or only Unicode white space.
bool is_blank(std::string_view text);

// A patient's display name from its two parts (first name, then last name): "a b" when both
// are present (an empty part still counts), the present one alone, else "inconnu".
std::string format_patient_name(const std::optional<std::string>& first,
                                const std::optional<std::string>& second);

// "IMG_0001 (2).CR2" for n = 2: the stem, " (n)", then the extension with its dot. A name
// whose only dot is its first character has no extension.
std::string suffixed_name(const std::string& name, unsigned n);

// DD-MM-YYYY from a capture time that begins YYYY-MM-DD (digits), else "sans-date".
std::string date_folder_name(const std::optional<std::string>& captured_at);

// Copies the plan into `dest_dir`. A target that already holds the same content is skipped;
// one that holds something else is never overwritten: the file goes to the next free " (n)"
// name instead. Files are copied under a temporary name and renamed, so an interrupted run
// leaves no partial target. Progress after the 1st, 11th, 21st, ... entry and the last.
RecoverReport copy_recover_plan(const std::vector<RecoverPlanEntry>& plan, const fs::path& dest_dir,
                                const std::string& dest_text, const RecoverProgressFn& progress);

// The command's work: checks the folder, loads, plans, copies on the blocking pool while
// emitting "recover-photos-progress", logs and answers the report. Runs on a task.
Result<RecoverReport> recover_originals(const host::App& app, const std::string& dest_dir);

}  // namespace zv::catalog
