/*
 * Turns one queue item into a JPEG file in two steps: the export processor renders the pixels,
 * then writes them to the destination. The render runs on the calling thread, or beforehand on an
 * AheadRender's own thread, which queues progress calls and console lines under a mutex. play()
 * drains that queue on the caller's thread and hands over the result once the queue is empty.
 * Writing the file stays with the caller on both routes.
 */
#include "item_render.h"

#include "common.h"
#include "zelvio/export/processor/processor.h"
#include "zelvio/export/queue/queue.h"

namespace zv::export_queue {

using export_records::ExportRecipe;

namespace {

// The item's progress travels only in events; its record keeps its value until it ends.
export_processor::ExportProgress progress_events(const host::App& app, const std::string& id) {
  // App and id are captured by copy, so the callback does not depend on the caller's references.
  return [app, id](std::uint8_t percent, const char* stage) {
    if (!app) return;
    ExportProgressEvent e{id, percent, stage ? std::optional<std::string>(stage) : std::nullopt};
    (void)app.emit("export_progress", e.to_json());
  };
}

Result<export_processor::RenderedExport> render_item(const ExportQueueItem& item,
                                                     const ExportRecipe& recipe,
                                                     const export_processor::ExportProgress& on) {
  return export_processor::render_export_jpeg(
      item.photo_path, recipe, item.adjustments ? &*item.adjustments : nullptr,
      item.transforms ? &*item.transforms : nullptr, item.anonymize ? &*item.anonymize : nullptr,
      on, item.texts, item.drawings);
}

}  // namespace

// The thread starts inside the initialiser list and run() uses the mutex, queue and result at
// once, so thread_ has to stay the last member declared.
AheadRender::AheadRender(ExportQueueItem item, ExportRecipe recipe)
    : item_(std::move(item)), recipe_(std::move(recipe)), thread_([this] { run(); }) {}

// Joins even when play() was not called, so dropping an unused render waits for its end;
// destroying a joinable std::thread would terminate the process.
AheadRender::~AheadRender() {
  if (thread_.joinable()) thread_.join();
}

bool AheadRender::renders(const ExportQueueItem& item, const ExportRecipe& recipe) const {
  return item.photo_path == item_.photo_path && recipe == recipe_;
}

void AheadRender::run() {
  const auto push = [this](Entry e) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(e));
    changed_.notify_one();
  };
  // Holds until render_item returns; if that throws, play() rethrows the fault before it reaches
  // this value.
  Result<export_processor::RenderedExport> r = fail("");
  std::exception_ptr fault;
  {
    export_processor::ConsoleCapture capture([&](std::string line) {
      push({true, 0, std::move(line)});
    });
    try {
      r = render_item(item_, recipe_, [&](std::uint8_t percent, const char* stage) {
        push({false, percent, stage ? std::optional<std::string>(stage) : std::nullopt});
      });
    } catch (...) {
      fault = std::current_exception();
    }
  }
  // Set after the capture has closed and under the mutex that guards the entries, so a reader that
  // sees result_ has the whole queue before it.
  std::lock_guard lock(mutex_);
  fault_ = fault;
  result_ = std::move(r);
  changed_.notify_one();
}

Result<export_processor::RenderedExport> AheadRender::play(const host::App& app,
                                                           const std::string& item_id) {
  const auto progress = progress_events(app, item_id);
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !entries_.empty() || result_; });
    while (!entries_.empty()) {
      Entry e = std::move(entries_.front());
      entries_.pop_front();
      // Released while printing or emitting, so the render thread can go on adding entries
      // meanwhile.
      lock.unlock();
      if (e.line)
        print_line(*e.text);
      else
        progress(e.percent, e.text ? e.text->c_str() : nullptr);
      lock.lock();
    }
    if (result_ && entries_.empty()) {
      // A fault ends the run as it would have on the worker's own thread.
      if (fault_) std::rethrow_exception(fault_);
      return std::move(*result_);
    }
  }
}

Result<ExportedFile> render_queue_item(const host::App& app, const ExportQueueItem& item,
                                       const ExportRecipe& recipe, const fs::path& dest,
                                       std::optional<imaging::ExifData> exif,
                                       const std::optional<std::string>& practice_name,
                                       AheadRender* ahead) {
  const auto progress = progress_events(app, item.id);
  ZV_TRY(auto rendered, ahead && ahead->renders(item, recipe)
                            ? ahead->play(app, item.id)
                            : render_item(item, recipe, progress));
  imaging::ExportContext context{std::move(exif), practice_name, item.raw_path};
  ZV_TRY(auto done, export_processor::write_export_jpeg(rendered, dest, recipe, progress, context));
  return ExportedFile{done.path, done.size};
}

}  // namespace zv::export_queue
