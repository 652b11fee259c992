// An export job: the request becomes queue items (enqueue_export_job), and a run of its own
// renders them one after another in the background (run_export_batch), watched for an abnormal
// end (watch_export_batch). Events: "export_status", "export_progress", "export_error".
//
// Locks: the catalogue lock and the queue lock are never held together, and neither while a
// file is rendered, copied or a folder created.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/result.h"
#include "zelvio/export/queue/queue.h"
#include "zelvio/export/records/records.h"
#include "zelvio/host/app.h"

namespace zv::export_queue {

using export_records::ExportStartInput;
using export_records::SendToDevice;

// The remote devices server's side of a hand-off to a phone or tablet, registered by that
// server as a shared state. Without it no device is paired.
struct DeviceOutboxState {
  // The path of a new, empty outbox batch folder, or the refusal's French text.
  std::function<Result<std::string>(const host::App&, const std::string& device_id,
                                    const std::string& batch_id)>
      check_device_can_receive;
  // Hands the finished files over; reports its own outcome to the device and the page.
  std::function<void(std::vector<std::string> files, const host::App&, const std::string& device_id,
                     const std::string& batch_id)>
      submit_outbox_batch;
};
inline constexpr const char* kUnknownDevice = "Appareil inconnu : associez-le à nouveau";

// What a run works on: the items of one request (or one retried item), in creation order.
struct ExportBatchJob {
  host::App app;
  std::shared_ptr<ExportQueueState> queue;
  std::vector<std::string> item_ids;
  std::optional<SendToDevice> send_to_device;  // hand the finished files to this device
};

// Checks the device (when asked), builds one item per photo and recipe under the catalogue
// lock, appends them under the queue lock, starts the run and its watcher, and answers the new
// item ids in creation order. Refusals: the command's messages ("Catalogue non ouvert",
// "Lock error: …", "SQL error: …", "Query error: …", the device's refusal).
Result<std::vector<std::string>> enqueue_export_job(const host::App& app,
                                                    const ExportStartInput& input,
                                                    catalog::CatalogState& catalog,
                                                    const std::shared_ptr<ExportQueueState>& queue);

// Runs the job's items that are pending when it reaches them, each with its own request's
// settings; then, with a device, waits for the job's items and hands their files over.
// Throws only when the queue's lock is found poisoned (the watcher reports it).
void run_export_batch(const ExportBatchJob& job);

// How far a run's small renders may go ahead of the item in its turn.
struct AheadLimits {
  std::size_t renders = 1;  // places from the turn, the turn included
  std::uint64_t bytes = 0;  // what the renders under way may hold together
};

// One render a processor this process may run on, within half of the memory the system has
// available now (none ahead but one at a time when that cannot be read).
AheadLimits machine_ahead_limits();

// Whether a small render of `bytes` at `position` may start while `turn` is in its turn and
// `held` is what the renders already under way hold. One under way alone may pass the bytes:
// it would take as much in its turn.
bool ahead_admits(const AheadLimits& limits, std::size_t position, std::size_t turn,
                  std::uint64_t held, std::uint64_t bytes);

void process_queue(const host::App& app, ExportQueueState& queue,
                   const std::vector<std::string>& item_ids,
                   const AheadLimits& limits = machine_ahead_limits());

// Runs the job as run_export_batch does, with a watcher, on the runtime: after the runs started
// before it (one renders at a time), and its device's hand-off on a task of its own. When the run
// ends abnormally the watcher prints "[ExportQueue] ERREUR FATALE process_queue: …" on standard
// error, marks the job's pending and processing items failed with that text, each with its
// "export_status", and emits "export_error" with the text.
void start_export_batch(ExportBatchJob job);
void watch_export_batch(const host::App& app, std::shared_future<Status> run,
                        std::shared_ptr<ExportQueueState> queue, std::vector<std::string> ids);

// The hand-off wait: the output paths of the job's completed items, in creation order, once
// none is pending or processing, or whatever has finished at `deadline`. A poisoned queue
// lock ends the wait with an empty list. `now` and `sleep` are the clock's seams.
std::vector<std::string> wait_for_job_files(
    ExportQueueState& queue, const std::vector<std::string>& item_ids,
    std::chrono::steady_clock::time_point deadline,
    const std::function<std::chrono::steady_clock::time_point()>& now,
    const std::function<void(std::chrono::milliseconds)>& sleep);

}  // namespace zv::export_queue
