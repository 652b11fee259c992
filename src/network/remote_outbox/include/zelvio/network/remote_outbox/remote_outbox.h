// The outbox of files sent to paired tablets: one folder per batch under the outbox root,
// holding the batch's files and its batch.json, and the store of batches in memory.
//
// No operation takes a lock: the store lives in the tablet state and is touched only while its
// holder has that state's lock for writing (build_outbox_files excepted, which touches nothing
// shared). Nothing throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/time.h"

namespace zv::remote_outbox {

namespace fs = std::filesystem;

// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits: every time of the tablet side.
std::string registry_time_text(SysTime t);

enum class OutboxFileState { pending, saved, failed };
const char* outbox_file_state_text(OutboxFileState s);

struct OutboxFile {
  std::string id;  // position among the accepted files, from "1"
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
  std::string mime;
  OutboxFileState state = OutboxFileState::pending;
  std::optional<std::string> reason;

  ordered_json to_json() const;
  static Result<OutboxFile> from_json(const json& j);
};

struct OutboxBatch {
  std::string batch_id;
  std::string device_id;  // registry id of the tablet
  std::string created_at;
  std::vector<OutboxFile> files;

  ordered_json to_json() const;
  static Result<OutboxBatch> from_json(const json& j);
};

struct OutboxStore {
  fs::path root;
  std::unordered_map<std::string, OutboxBatch> batches;
};

inline constexpr std::int64_t kOutboxBatchLifetimeSeconds = 86400;
inline constexpr std::size_t kOutboxDigestChunk = 256 * 1024;

// batch.json as written (two-space indented) and its strict reading: unknown keys are skipped;
// a missing required key, a duplicated key, a wrong type or trailing text fails.
std::string outbox_batch_text(const OutboxBatch& b);
Result<OutboxBatch> parse_outbox_batch(std::string_view text);

// Whether a text is well-formed UTF-8 (names of files and of route parameters).
bool is_utf8(std::string_view s);

// The media type of a file name by its extension: webp, heic/heif, png, else image/jpeg.
std::string outbox_mime_for(const std::string& name);

// Creates the root, deletes every batch folder without a readable batch.json, older than 24 h,
// with an unparsable createdAt or named other than its batchId, and loads the rest. Plain files
// in the root are left alone.
OutboxStore open_outbox_store(const fs::path& root, SysTime now);

// The new, empty folder <root>/<batchId>. Fails with "Identifiant de lot invalide",
// "Lot déjà existant" or "Boîte d'envoi impossible à créer : " + the system's text.
Result<fs::path> create_batch_dir(const OutboxStore& store, const std::string& batch_id);

// One entry per readable file, in order, ids without gaps; unreadable paths are logged and
// skipped. Streams each file once through SHA-256.
std::vector<OutboxFile> build_outbox_files(const std::vector<fs::path>& paths);

// Writes <root>/<batchId>/batch.json through a temporary file and a rename; failures are logged.
void save_batch(const OutboxStore& store, const OutboxBatch& batch);
void insert_batch(OutboxStore& store, OutboxBatch batch);
// Takes the batch out of the store and deletes its folder when the identifier is well formed,
// known or not.
std::optional<OutboxBatch> remove_batch(OutboxStore& store, const std::string& batch_id);
std::vector<OutboxBatch> sweep_expired_batches(OutboxStore& store, SysTime now);

// Applies a tablet's acknowledgement of one file: nothing when the batch, its owner or the file
// do not match. A saved file is deleted from the folder; batch.json is rewritten.
std::optional<OutboxBatch> mark_outbox_file(OutboxStore& store, const std::string& batch_id,
                                            const std::string& device_id,
                                            const std::string& file_id, bool saved,
                                            std::optional<std::string> reason);

struct BatchCounts {
  std::uint64_t saved = 0, failed = 0, total = 0;
};
BatchCounts batch_counts(const OutboxBatch& b);

// The path and media type of a file the tablet may still download.
std::optional<std::pair<fs::path, std::string>> locate_outbox_file(const OutboxStore& store,
                                                                   const std::string& device_id,
                                                                   const std::string& batch_id,
                                                                   const std::string& file_id);

// Copies of the tablet's batches, oldest createdAt first.
std::vector<OutboxBatch> pending_batches_for_device(const OutboxStore& store,
                                                    const std::string& device_id);

}  // namespace zv::remote_outbox
