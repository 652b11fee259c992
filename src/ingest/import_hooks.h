// What the import calls in neighbouring pieces: the camera download, the capture guide's
// step filing. Kept behind these two functions so the routine does not depend on how they
// are built.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/host/app.h"

namespace zv::ingest {

struct ImportDownloadFailure {
  bool busy = false;  // the camera stayed busy through every retry
  std::string text;
};

std::variant<std::filesystem::path, ImportDownloadFailure> import_download(
    const std::string& url, const std::filesystem::path& temp_dir);

struct ImportGuideSlot {
  std::string id;
  std::string name;
  std::int64_t position = 0;
};

// Nothing when no capture guide is managed or it files the photo nowhere.
Result<std::optional<ImportGuideSlot>> import_assign_guide_slot(const host::App& app, sql::Db& conn,
                                                                const std::string& session_id,
                                                                const std::string& photo_id);

}  // namespace zv::ingest
