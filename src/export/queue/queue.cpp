/*
 * Builds export queue items, turns queue records and events into JSON, and runs the short
 * operations on the shared list of items. Those operations take the lock through lock_queue and
 * hold the guard until they return, and a failed lock comes back as an error in the Result. Cancel
 * and retry find an item by its id, and its status decides whether they act: a pending item can be
 * cancelled, a failed one retried. Clearing drops completed and failed items and leaves the rest
 * in place.
 */
#include "zelvio/export/queue/queue.h"

#include <algorithm>

#include "zelvio/core/time.h"
#include "zelvio/core/uuid.h"

namespace zv::export_queue {

using export_records::ExportTransforms;
using export_records::format_export_time;
namespace {

// An unset time becomes JSON null, so the key is still present and a reader need not tell a
// missing key from an unset value.
ordered_json opt_time(const std::optional<SysTime>& t) {
  return t ? ordered_json(format_export_time(*t)) : ordered_json(nullptr);
}

}  // namespace

const char* to_text(ExportQueueStatus s) {
  switch (s) {
    case ExportQueueStatus::pending:
      return "pending";
    case ExportQueueStatus::processing:
      return "processing";
    case ExportQueueStatus::completed:
      return "completed";
    case ExportQueueStatus::failed:
      return "failed";
  }
  // Reached only when s holds a value outside the four enumerators, for instance after a cast; it
  // keeps the result a valid string.
  return "pending";
}

// ordered_json keeps insertion order, so the order of these assignments is the order of keys in
// the output. The batch settings that a retry hands back are not written.
ordered_json ExportQueueItem::to_json() const {
  ordered_json j;
  j["id"] = id;
  j["photoId"] = photo_id;
  j["photoName"] = photo_name;
  j["photoPath"] = photo_path;
  j["recipeId"] = recipe_id;
  j["recipeName"] = recipe_name;
  j["status"] = to_text(status);
  j["progress"] = progress;
  j["errorMessage"] = opt_json(error_message);
  j["outputPath"] = opt_json(output_path);
  j["startedAt"] = opt_time(started_at);
  j["completedAt"] = opt_time(completed_at);
  j["createdAt"] = format_export_time(created_at);
  j["adjustments"] = adjustments ? adjustments->to_json() : ordered_json(nullptr);
  j["transforms"] = transforms ? transforms->to_json() : ordered_json(nullptr);
  j["rawPath"] = opt_json(raw_path);
  j["photoLabel"] = opt_json(photo_label);
  j["anonymize"] = anonymize ? anonymize->to_json() : ordered_json(nullptr);
  return j;
}

// Every call draws a new id, so queueing the same photo and recipe twice gives two separate items.
// Members not assigned here, such as status, progress, raw_path and batch, keep the defaults of
// the struct until the caller sets them.
ExportQueueItem new_export_queue_item(std::string photo_id, std::string photo_name,
                                      std::string photo_path, std::string recipe_id,
                                      std::string recipe_name,
                                      std::optional<gpu::ExportAdjustments> adjustments,
                                      std::optional<ExportTransforms> transforms) {
  ExportQueueItem it;
  it.id = uuid_v4();
  it.photo_id = std::move(photo_id);
  it.photo_name = std::move(photo_name);
  it.photo_path = std::move(photo_path);
  it.recipe_id = std::move(recipe_id);
  it.recipe_name = std::move(recipe_name);
  it.created_at = wall_now();
  it.adjustments = std::move(adjustments);
  it.transforms = std::move(transforms);
  return it;
}

ExportQueueItem new_composite_queue_item(std::string photo_id, std::string photo_name,
                                         std::string photo_path, std::string recipe_id,
                                         std::string recipe_name) {
  return new_export_queue_item(std::move(photo_id), std::move(photo_name), std::move(photo_path),
                               std::move(recipe_id), std::move(recipe_name), std::nullopt,
                               std::nullopt);
}

ordered_json ExportQueueStats::to_json() const {
  ordered_json j;
  j["pending"] = pending;
  j["processing"] = processing;
  j["completed"] = completed;
  j["failed"] = failed;
  j["total"] = total;
  return j;
}

ordered_json ExportProgressEvent::to_json() const {
  ordered_json j;
  j["queueItemId"] = queue_item_id;
  j["progress"] = progress;
  j["stage"] = opt_json(stage);
  return j;
}

ordered_json ExportStatusEvent::to_json() const {
  ordered_json j;
  j["queueItemId"] = queue_item_id;
  j["status"] = to_text(status);
  j["errorMessage"] = opt_json(error_message);
  j["outputPath"] = opt_json(output_path);
  return j;
}

// The lock lasts as long as the returned guard, so a caller must keep that guard alive while it
// reads or changes the list.
Result<QueueGuard> lock_queue(ExportQueueState& q) {
  auto g = q.items.lock();
  if (!g) return fail("Lock error: " + g.error());
  return g;
}

Result<std::vector<ExportQueueItem>> export_queue_list_body(ExportQueueState& q) {
  ZV_TRY(auto g, lock_queue(q));
  // Copies the list while the lock is held; the caller gets a snapshot that later queue changes do
  // not alter.
  return *g;
}

Result<ExportQueueStats> export_queue_stats_body(ExportQueueState& q) {
  ZV_TRY(auto g, lock_queue(q));
  ExportQueueStats s;
  for (const auto& it : *g) {
    switch (it.status) {
      case ExportQueueStatus::pending:
        ++s.pending;
        break;
      case ExportQueueStatus::processing:
        ++s.processing;
        break;
      case ExportQueueStatus::completed:
        ++s.completed;
        break;
      case ExportQueueStatus::failed:
        ++s.failed;
        break;
    }
  }
  // The total comes from the list itself, not from the counters. Two pending items and one failed
  // item give 2, 1 and a total of 3.
  s.total = g->size();
  return s;
}

Result<bool> export_queue_cancel_body(ExportQueueState& q, const std::string& item_id) {
  ZV_TRY(auto g, lock_queue(q));
  auto it = std::find_if(g->begin(), g->end(), [&](const auto& i) { return i.id == item_id; });
  // An unknown id and an item that has already left pending both give false, not an error. The end
  // test must come first, because the iterator cannot be read when nothing was found.
  if (it == g->end() || it->status != ExportQueueStatus::pending) return false;
  std::erase_if(*g, [&](const auto& i) { return i.id == item_id; });
  return true;
}

// Returns how many items were removed. A list of completed, pending, failed, processing gives 2
// and keeps pending before processing.
Result<std::uint64_t> export_queue_clear_body(ExportQueueState& q) {
  ZV_TRY(auto g, lock_queue(q));
  return std::uint64_t(std::erase_if(*g, [](const auto& i) {
    return i.status == ExportQueueStatus::completed || i.status == ExportQueueStatus::failed;
  }));
}

Result<bool> export_queue_retry_body(ExportQueueState& q, const std::string& item_id,
                                     std::shared_ptr<const ExportBatchSettings>* batch) {
  ZV_TRY(auto g, lock_queue(q));
  auto it = std::find_if(g->begin(), g->end(), [&](const auto& i) { return i.id == item_id; });
  if (it == g->end() || it->status != ExportQueueStatus::failed) return false;
  // The item is reused in place, so it keeps its id, its creation time and its position in the
  // list; progress, error and both times go back to the state before a run.
  it->status = ExportQueueStatus::pending;
  it->progress = 0;
  it->error_message.reset();
  it->started_at.reset();
  it->completed_at.reset();
  // The caller may pass null when it does not need the settings. The pointer is written only on
  // success, and the shared ownership keeps the settings alive even if the item is later removed.
  if (batch) *batch = it->batch;
  return true;
}

}  // namespace zv::export_queue
