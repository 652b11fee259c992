/*
 * Converts the results of the camera download and the capture guide into the import's own types.
 */
#include "import_hooks.h"

#include "zelvio/ingest/camera_download.h"
#include "zelvio/ingest/capture_guide.h"

namespace zv::ingest {

std::variant<std::filesystem::path, ImportDownloadFailure> import_download(
    const std::string& url, const std::filesystem::path& temp_dir) {
  // Blocks through the retries and their waits.
  DownloadResult r = download_with_retry(url, temp_dir);
  if (auto* p = std::get_if<std::filesystem::path>(&r)) return *p;
  const auto& e = std::get<DownloadError>(r);
  // Only a 503 that outlasts its retries sets the flag; other failures are told by their text.
  return ImportDownloadFailure{e.kind == DownloadError::Kind::Busy, e.text()};
}

Result<std::optional<ImportGuideSlot>> import_assign_guide_slot(const host::App& app, sql::Db& conn,
                                                                const std::string& session_id,
                                                                const std::string& photo_id) {
  auto guide = app.try_state<CaptureGuideState>();
  if (!guide) return std::optional<ImportGuideSlot>{};
  // A database error is passed on as such, and the import then logs it and keeps the photo's row.
  ZV_TRY(auto step, assign_guide_slot(conn, *guide, session_id, photo_id));
  if (!step) return std::optional<ImportGuideSlot>{};
  return std::optional<ImportGuideSlot>{ImportGuideSlot{step->id, step->name, step->position}};
}

}  // namespace zv::ingest
