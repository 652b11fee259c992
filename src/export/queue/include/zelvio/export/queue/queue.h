// The in-memory export queue: one item per photo and recipe (or per composite board), shared by
// the export job command, its runs and the queue commands. Nothing of it is stored.
//
// Locking: ExportQueueState's mutex guards the list; every operation holds it only for its own
// scan, change or copy and does no input or output meanwhile. A poisoned mutex makes every
// operation answer "Lock error: poisoned lock: another task failed inside".
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sync.h"
#include "zelvio/core/time.h"
#include "zelvio/export/records/records.h"
#include "zelvio/gpu/model/export_adjustments.h"

namespace zv::export_queue {

using export_records::DrawShape;
using export_records::ExportAnonymize;
using export_records::ExportRecipe;
using export_records::ExportTransforms;
using export_records::PhotoTexts;
using export_records::WatermarkOverride;

enum class ExportQueueStatus : std::uint8_t { pending, processing, completed, failed };
const char* to_text(ExportQueueStatus s);

// What the items of one export request share and its run uses: every item keeps them, so that a
// run, or a retry, writes an item with its own request's folder, policy, watermark and naming.
struct ExportBatchSettings {
  std::filesystem::path db_path;  // catalog.db of the catalogue the request was made on
  std::string output_folder;      // folder template
  std::string existing_files;     // "add_suffix", "skip", anything else overwrites
  std::optional<WatermarkOverride> watermark;
  std::optional<std::string> naming_template;
  bool numbering = false;
  std::size_t item_count = 0;  // items of the request: the width of the numbering
};

struct ExportQueueItem {
  std::string id;
  std::string photo_id;
  std::string photo_name;
  std::string photo_path;
  std::string recipe_id;
  std::string recipe_name;
  ExportQueueStatus status = ExportQueueStatus::pending;
  std::uint8_t progress = 0;
  std::optional<std::string> error_message;
  std::optional<std::string> output_path;
  std::optional<SysTime> started_at;
  std::optional<SysTime> completed_at;
  SysTime created_at{};
  std::optional<gpu::ExportAdjustments> adjustments;
  std::optional<ExportTransforms> transforms;
  std::optional<std::string> raw_path;
  std::optional<std::string> photo_label;
  std::optional<ExportAnonymize> anonymize;
  // Not serialised.
  std::optional<ExportRecipe> recipe;  // the request's ad-hoc recipe
  std::optional<PhotoTexts> texts;
  std::optional<std::vector<DrawShape>> drawings;
  std::shared_ptr<const ExportBatchSettings> batch;  // null for a board item
  std::uint32_t position = 0;                        // 1-based place in its request

  // The eighteen keys from "id" to "anonymize", absent values null.
  ordered_json to_json() const;
};

// A pending item with a new id, created now, every other field empty. Never fails.
ExportQueueItem new_export_queue_item(std::string photo_id, std::string photo_name,
                                      std::string photo_path, std::string recipe_id,
                                      std::string recipe_name,
                                      std::optional<gpu::ExportAdjustments> adjustments,
                                      std::optional<ExportTransforms> transforms);
ExportQueueItem new_composite_queue_item(std::string photo_id, std::string photo_name,
                                         std::string photo_path, std::string recipe_id,
                                         std::string recipe_name);

// Registered empty at start-up; lives until the process ends.
struct ExportQueueState {
  Mutex<std::vector<ExportQueueItem>> items;
  // The started runs that wait for their turn, and whether one is rendering (start_export_batch).
  struct Runs {
    std::deque<std::function<void()>> waiting;
    bool running = false;
  };
  Mutex<Runs> runs;
};

struct ExportQueueStats {
  std::uint64_t pending = 0, processing = 0, completed = 0, failed = 0, total = 0;
  ordered_json to_json() const;
};

struct ExportProgressEvent {
  std::string queue_item_id;
  std::uint8_t progress = 0;
  std::optional<std::string> stage;
  ordered_json to_json() const;
};

struct ExportStatusEvent {
  std::string queue_item_id;
  ExportQueueStatus status = ExportQueueStatus::pending;
  std::optional<std::string> error_message;
  std::optional<std::string> output_path;
  ordered_json to_json() const;
};

// The queue's mutex, or "Lock error: " with the poisoned lock's text.
using QueueGuard = Mutex<std::vector<ExportQueueItem>>::Guard;
Result<QueueGuard> lock_queue(ExportQueueState& q);

Result<std::vector<ExportQueueItem>> export_queue_list_body(ExportQueueState& q);
Result<ExportQueueStats> export_queue_stats_body(ExportQueueState& q);
// True when a pending item of that id was removed.
Result<bool> export_queue_cancel_body(ExportQueueState& q, const std::string& item_id);
// Removes the completed and failed items; answers how many went.
Result<std::uint64_t> export_queue_clear_body(ExportQueueState& q);
// A failed item back to pending with progress 0 and no error or times; true when reset. The
// item's request settings are given back through `batch` (null for a board item), so that the
// caller can start its run.
Result<bool> export_queue_retry_body(ExportQueueState& q, const std::string& item_id,
                                     std::shared_ptr<const ExportBatchSettings>* batch = nullptr);

}  // namespace zv::export_queue
