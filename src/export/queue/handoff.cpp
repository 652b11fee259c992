// The wait of a job's hand-off to a device: its items may be claimed by another run.
#include <map>

#include "zelvio/export/queue/job.h"

namespace zv::export_queue {

// Rebuilds the file list from nothing on each round, so a path is never listed twice, and follows
// the order of `item_ids`, not the queue's.
std::vector<std::string> wait_for_job_files(
    ExportQueueState& q, const std::vector<std::string>& item_ids,
    std::chrono::steady_clock::time_point deadline,
    const std::function<std::chrono::steady_clock::time_point()>& now,
    const std::function<void(std::chrono::milliseconds)>& sleep) {
  while (true) {
    std::vector<std::string> files;
    bool finished = true;
    {
      // The inner block frees the lock before the sleep, so runs can update items; the pointers in
      // `by_id` hold only while it is locked.
      auto g = lock_queue(q);
      if (!g) return {};
      std::map<std::string, const ExportQueueItem*> by_id;
      for (const auto& it : **g) by_id.emplace(it.id, &it);
      for (const auto& id : item_ids) {
        auto it = by_id.find(id);
        // A removed item, like a failed one, neither adds a file nor prolongs the wait.
        if (it == by_id.end()) continue;
        const ExportQueueItem& item = *it->second;
        if (item.status == ExportQueueStatus::completed && item.output_path)
          files.push_back(*item.output_path);
        else if (item.status == ExportQueueStatus::pending ||
                 item.status == ExportQueueStatus::processing)
          finished = false;
      }
    }
    // Tested after the scan, so even a deadline already past gets one look.
    if (finished || now() > deadline) return files;
    sleep(std::chrono::milliseconds(300));
  }
}

}  // namespace zv::export_queue
