// The export history: the catalogue's log of finished exports, written by the user interface.
// Each operation holds the CatalogState lock for its one statement and answers "Lock error: …"
// or "Catalogue non ouvert" besides its own message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/time.h"

namespace zv::export_queue {

struct ExportHistoryEntry {
  std::string id;
  std::optional<std::string> recipe_name;
  std::optional<std::string> destination_type;
  std::optional<std::string> destination_detail;
  std::int32_t photos_count = 0;
  std::int64_t total_size_bytes = 0;
  std::string status = "unknown";
  std::optional<std::string> error_message;
  std::int64_t duration_ms = 0;
  SysTime created_at{};

  ordered_json to_json() const;
};

struct ExportHistoryInput {
  std::optional<std::string> recipe_name;
  std::string destination_type;
  std::optional<std::string> destination_detail;
  std::int32_t photos_count = 0;
  std::int64_t total_size_bytes = 0;
  std::string status;
  std::optional<std::string> error_message;
  std::int64_t duration_ms = 0;
};

// The new entry's id. "Erreur ajout historique: …".
Result<std::string> add_export_history_entry(catalog::CatalogState& state,
                                             const ExportHistoryInput& in);
// The 100 newest entries, newest first. "SQL prepare error: …" or "Row parse error: …".
Result<std::vector<ExportHistoryEntry>> list_export_history(catalog::CatalogState& state);
// True when a row went. "Erreur suppression: …".
Result<bool> delete_export_history_entry(catalog::CatalogState& state, const std::string& id);
// The number of rows deleted; prints "[ExportHistory] {n} entrées supprimées de l'historique".
// "Erreur vidage historique: …".
Result<std::int64_t> clear_export_history(catalog::CatalogState& state);

}  // namespace zv::export_queue
