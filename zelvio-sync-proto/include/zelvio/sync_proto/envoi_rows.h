// What a case package carries: the rows of a clinical case (or of a composition of photos),
// rewritten for the receiver, with the original files to ship and the warnings to show.
// Pure over a row source; the caller holds whatever lock makes the source consistent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/sync_proto/envoi_records.h"

namespace zv::sync_proto {

// The 15-byte tag that opens the re-keying digest; one value for every build that must give
// matching identifiers.
extern const std::string_view kEnvoiIdTag;

// A version 8 UUID text derived from the case id, a kind word ("patient", "session",
// "photo", "event", "device") and the old id. Same inputs, same id, on every machine.
std::string derive_envoi_id(std::string_view case_id, std::string_view kind,
                            std::string_view old_id);

// The text elements of a JSON array, or of a text holding one; anything else gives none.
std::vector<std::string> string_list_from_json(const json& v);
// Compact JSON array text; "[]" if writing fails.
std::string json_list_text(const std::vector<std::string>& list);

struct EnvoiSelection {
  std::string case_id;  // the stored case, or an id made for a composition
  std::optional<std::string> title;
  std::optional<std::vector<std::string>> photo_ids;  // present: a composition
  std::string creation_time;                          // "%Y-%m-%d %H:%M:%S", compositions only
  bool keep_identity = false;
};

struct EnvoiContent {
  std::string case_id;
  std::string title;
  std::vector<LigneEnvoi> rows;
  std::vector<FichierEnvoi> files;
  std::vector<Avertissement> warnings;
  std::uint64_t photos = 0;
  std::int64_t total_bytes = 0;
  bool keep_identity = false;
};

// Reads catalogue rows as JSON objects keyed by column. Errors end a build unchanged.
class EnvoiRowSource {
 public:
  virtual ~EnvoiRowSource() = default;
  virtual Result<std::optional<json>> row_by_id(const std::string& table,
                                                const std::string& id) = 0;
  // Ordered by created_at, device_id, id.
  virtual Result<std::vector<json>> edit_events_of_photo(const std::string& photo_id) = 0;
};

Result<EnvoiContent> build_envoi_rows(EnvoiRowSource& source, const EnvoiSelection& selection);

// The columns a package row may carry for the tables whose columns are listed (patients,
// sessions, photos, photo_edit_events, clinical_cases): those always sent, and those sent
// only with the identity. None for other tables.
struct EnvoiColumns {
  std::vector<const char*> always;
  std::vector<const char*> with_identity;
};
const EnvoiColumns* envoi_columns(std::string_view table);

}  // namespace zv::sync_proto
