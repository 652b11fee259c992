#include "item_render.h"

#include "common.h"

#include "zelvio/export/processor.h"
#include "zelvio/export/queue/queue.h"

namespace zv::export_queue {

Result<ExportedFile> render_queue_item(const host::App& app, const ExportQueueItem& item,
                                       const ExportRecipe& recipe, const fs::path& dest,
                                       std::optional<imaging::ExifData> exif,
                                       const std::optional<std::string>& practice_name) {
  // The item's progress travels only in events; its record keeps its value until it ends.
  auto on_export_progress = [app, id = item.id](std::uint8_t percent, const char* stage) {
    if (!app) return;
    ExportProgressEvent e{id, percent, stage ? std::optional<std::string>(stage) : std::nullopt};
    (void)app.emit("export_progress", e.to_json());
  };
  imaging::ExportContext context{std::move(exif), practice_name, item.raw_path};
  ZV_TRY(auto done,
         export_processor::export_photo_file(
             item.photo_path, dest, recipe, item.adjustments ? &*item.adjustments : nullptr,
             item.transforms ? &*item.transforms : nullptr,
             item.anonymize ? &*item.anonymize : nullptr, on_export_progress, context, item.texts,
             item.drawings));
  return ExportedFile{done.path, done.size};
}

}  // namespace zv::export_queue
