// Helpers shared by the files of this folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::export_queue {

namespace fs = std::filesystem;

inline constexpr const char* kLogTarget = "zelvio_lib::export::queue";

// The open catalogue under its lock; a poisoned lock is "Lock error: " and its text, no open
// catalogue "Catalogue non ouvert".
Result<catalog::CatalogGuard> lock_catalog(catalog::CatalogState& state);

// A short-lived connection of an export task to catalog.db: read-only, never creating the file,
// busy timeout 5,000 ms. Fails with SQLite's message.
Result<sql::Db> open_side_connection(const fs::path& db_path);

// Every occurrence of `from` replaced; inserted text is not searched again for the same variable.
void replace_all(std::string& s, std::string_view from, std::string_view to);

// Something (of any kind, a dangling link included) is at the path.
bool entry_exists(const fs::path& p);

// One console line on standard output, flushed.
void print_line(const std::string& line);

}  // namespace zv::export_queue
