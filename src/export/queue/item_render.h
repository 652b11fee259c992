// The render of one queue item of format jpeg through the export processor, with the item's
// progress sent as "export_progress".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "zelvio/core/result.h"
#include "zelvio/export/queue/naming.h"
#include "zelvio/export/queue/queue.h"
#include "zelvio/host/app.h"
#include "zelvio/imaging/exif.h"

namespace zv::export_queue {

Result<ExportedFile> render_queue_item(const host::App& app, const ExportQueueItem& item,
                                       const ExportRecipe& recipe,
                                       const std::filesystem::path& dest,
                                       std::optional<imaging::ExifData> exif,
                                       const std::optional<std::string>& practice_name);

}  // namespace zv::export_queue
