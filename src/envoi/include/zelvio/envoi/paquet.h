// Writing a case package file: a ZIP archive of stored members, envoi.json (the manifest),
// lignes.jsonl (one row per line) and originaux/<empreinte> for each original, every member
// dated 1980-01-01 00:00. Originals are hashed while they are copied and must match their
// names. The archive is built at "<chemin>.partiel" and renamed over the target.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "zelvio/core/result.h"
#include "zelvio/host/app.h"
#include "zelvio/sync_proto/envoi_rows.h"

namespace zv::envoi {

namespace fs = std::filesystem;
using sync_proto::EnvoiContent;
using sync_proto::Manifeste;

// Raised by envoi_annuler, lowered when envoi_ecrire starts; one for the whole process.
std::atomic<bool>& envoi_cancel_flag();

// Where the original with this empreinte lies on this workstation, if anywhere.
using FindOriginal = std::function<std::optional<fs::path>(const std::string& empreinte)>;
// Told the bytes of originals copied so far and their total; false stops the write.
using Progress = std::function<bool(std::uint64_t fait, std::uint64_t total)>;

// True for 64 lower-case hexadecimal digits.
bool is_valid_empreinte(std::string_view text);

// The package's byte length, or a French message. Synchronous; runs on a blocking thread.
// Nothing is left on disk after a failure, except the complete temporary file when the old
// target cannot be replaced or the rename fails.
Result<std::uint64_t> write_envoi_file(const fs::path& chemin, const Manifeste& manifeste,
                                       const EnvoiContent& content, const FindOriginal& find,
                                       const Progress& progress);

// Removes from `folder` what killed builds left there: "<stem>.zelvio.partiel" and the ZIP
// library's "<stem>.zelvio.partiel.XXXXXX" beside it, unless a build is running in the folder.
// Each build does so first; answers how many files went.
std::size_t remove_abandoned_package_builds(const fs::path& folder);

// Emits "envoi:progression" {fait, total} when the whole percentage changes; answers false
// once envoi_cancel_flag is raised. One per write.
class EnvoiProgressReporter {
 public:
  explicit EnvoiProgressReporter(host::App app) : app_(std::move(app)) {}
  bool operator()(std::uint64_t fait, std::uint64_t total);

 private:
  host::App app_;
  std::uint64_t last_ = UINT64_MAX;
};
// The reporter's rule alone: the percentage to send, or none when it did not change.
std::optional<std::uint64_t> next_percentage(std::uint64_t fait, std::uint64_t total,
                                             std::uint64_t& last);

}  // namespace zv::envoi
