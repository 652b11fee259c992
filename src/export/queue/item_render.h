// The render of one queue item of format jpeg through the export processor, with the item's
// progress sent as "export_progress"; and the render of an item started ahead of its turn.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "zelvio/core/result.h"
#include "zelvio/export/processor/processor.h"
#include "zelvio/export/queue/naming.h"
#include "zelvio/export/queue/queue.h"
#include "zelvio/host/app.h"
#include "zelvio/imaging/exif.h"

namespace zv::export_queue {

using export_records::ExportRecipe;

// The pixels and JPEG coding of an item, done on a thread of its own while earlier items are
// finished. Its progress calls and console lines are held in order and given out by play(), so
// the events of one item never mix with another's.
class AheadRender {
 public:
  AheadRender(ExportQueueItem item, ExportRecipe recipe);
  ~AheadRender();
  AheadRender(const AheadRender&) = delete;
  AheadRender& operator=(const AheadRender&) = delete;

  // What it renders; a claimed item that differs is rendered again in its turn.
  bool renders(const ExportQueueItem& item, const ExportRecipe& recipe) const;

  // Sends each progress call as "export_progress" of `item_id` and prints each console line, as
  // they come, until the render ends; then its result. Once.
  Result<export_processor::RenderedExport> play(const host::App& app, const std::string& item_id);

 private:
  struct Entry {
    bool line = false;
    std::uint8_t percent = 0;
    std::optional<std::string> text;  // the console line, or the stage
  };
  void run();

  ExportQueueItem item_;
  ExportRecipe recipe_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> entries_;
  std::optional<Result<export_processor::RenderedExport>> result_;
  std::exception_ptr fault_;
  std::thread thread_;
};

// `ahead`, when given and still matching, supplies the pixels; otherwise they are rendered here.
Result<ExportedFile> render_queue_item(const host::App& app, const ExportQueueItem& item,
                                       const ExportRecipe& recipe,
                                       const std::filesystem::path& dest,
                                       std::optional<imaging::ExifData> exif,
                                       const std::optional<std::string>& practice_name,
                                       AheadRender* ahead = nullptr);

}  // namespace zv::export_queue
