// The media phase of a sync run: originals and profile pictures sent to the practice server
// and received from it, resumed transfers, content checks, the failure log that spaces out
// retries and the guard that stops receiving when this workstation's disk is nearly full. A
// received photo's files stay written down in the catalogue's record of long writes until its
// row names them: the opening after a kill removes those left unnamed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/result.h"
#include "zelvio/host/app.h"
#include "zelvio/receiver/pairing_store.h"
#include "zelvio/receiver/sync.h"

namespace zv::receiver {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kUploadChunk = 4 * 1024 * 1024;
inline constexpr std::uint64_t kDiskMargin = 1024ull * 1024 * 1024;

// "receiver-staging" in the per-user cache folder (else the local data folder), created.
Result<fs::path> media_staging_dir();

struct MediaUploadItem {
  std::string hash;
  fs::path path;
};
struct MediaDownloadItem {
  std::string photo_id, hash, patient_id, session_id;
  std::optional<std::string> original_filename;
  std::int32_t orientation = 1;  // a NULL orientation reads as 1
  std::optional<std::int64_t> byte_size;
};
struct AvatarDownload {
  std::string patient_id, hash;
  fs::path path;
};

// Originals and avatars whose hash the server has not taken in full yet, when the file exists.
// Only files inside the catalogue root are offered.
Result<std::vector<MediaUploadItem>> list_media_to_upload(catalog::CatalogState& state);
Status mark_media_uploaded(catalog::CatalogState& state, const std::string& hash);
// Photos with a hash but neither original nor proxy, most recent sessions first.
Result<std::vector<MediaDownloadItem>> list_media_to_download(catalog::CatalogState& state);
Status refresh_local_avatar_hashes(catalog::CatalogState& state);
Result<std::vector<AvatarDownload>> list_avatars_to_download(catalog::CatalogState& state);
Result<std::uint64_t> clear_erased_avatars(catalog::CatalogState& state);

// Renames into place, else copies durably (nothing left on failure); a full disk (ENOSPC,
// EDQUOT) gives "placement du média : disque plein (…)".
Status place_media_file(const fs::path& source, const fs::path& destination);

enum class MediaDirection { Reception, Envoi };

// Failed transfers per (direction, hash): when to try again (30 s doubling to 1,800 s; a
// reception answered 404 at every run) and how often to say so. In memory only.
class MediaFailureLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit MediaFailureLog(Clock now = [] { return std::chrono::steady_clock::now(); })
      : now_(std::move(now)) {}
  bool retry_due(MediaDirection d, const std::string& hash);
  void note_failure(MediaDirection d, const std::string& hash, const std::string& error,
                    const std::string& detail);
  void note_success(MediaDirection d, const std::string& hash);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point first_failure, last_report;
    std::optional<std::chrono::steady_clock::time_point> next_attempt;
    std::uint32_t attempts = 0;
    bool escalated = false;
  };
  Clock now_;
  std::mutex m_;
  std::map<std::pair<MediaDirection, std::string>, Entry> entries_;
};
MediaFailureLog& media_failure_log();

// Logs the change between receiving and suspended reception, once per change.
void report_reception_disk_state(const std::optional<DiskShortage>& shortage);

struct MediaSyncReport {
  std::optional<DiskShortage> disk_shortage;
  std::uint64_t uploaded = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t already_on_server = 0;
  std::uint64_t failed = 0;
  std::uint64_t avatars = 0;
};

// The media phase against the server the pairing (as reached) names. Fails as a whole only
// when it cannot start or cannot record an accepted upload.
Result<MediaSyncReport> sync_media(const host::App& app, catalog::CatalogState& state,
                                   const ReceiverPairing& target);

// Forwards the pending erasures of patients' media; answers how many the server confirmed.
Result<std::uint64_t> forward_media_erasures(catalog::CatalogState& state,
                                             const ReceiverPairing& target);

}  // namespace zv::receiver
