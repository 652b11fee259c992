/*
 * Holds the replication rules of each table in one compile-time list, kRules: apply order, links
 * to parent rows, columns that stay local, and the steps special to a table. The lookups by table
 * name read that list through table_rule. For the data itself, replicated_columns gives the
 * columns to select, row_to_json turns a row read in that order into an object, and row_digest
 * hashes the object so that contents can be compared. The rules are constant and shared without
 * locking.
 */
#include "zelvio/receiver/projection.h"

#include <algorithm>
#include <cmath>

#include "table_steps.h"
#include "zelvio/catalog/store/containment.h"
#include "zelvio/core/base64.h"
#include "zelvio/core/hashing/hashing.h"
#include "zelvio/core/utf8.h"

namespace zv::receiver {

namespace {

using namespace std::string_view_literals;

// Columns in the local-only lists are dropped by replicated_columns, so they reach neither the
// JSON built from its result nor the digest. Two workstations can thus hold different raw_path
// values for a photo and still get equal digests.
constexpr std::array kPhotos = {
    "sync_status"sv,     "current_sequence"sv, "last_edited_at"sv,        "raw_path"sv,
    "proxy_path"sv,      "thumb_path"sv,       "cached_thumbnail_path"sv, "sha256_proxy"sv,
    "proxy_generation"sv};
constexpr std::array kPatients = {"sync_status"sv,       "open_count"sv, "last_opened_at"sv,
                                  "last_specialty_id"sv, "is_demo"sv,    "profil_picture"sv};
constexpr std::array kSyncStatus = {"sync_status"sv};
constexpr std::array kLabels = {"sync_status"sv, "usage_count"sv};
// The password is this workstation's secret; align_smtp_passwords fills it locally.
constexpr std::array kSmtp = {"is_verified"sv, "password"sv};
constexpr std::array kRecipes = {"watermark_image_path"sv};
// Serves both as the empty list in the rules and as the answer of local_only_columns for a table
// without a rule.
constexpr std::span<const std::string_view> kNone;

// Read from the photo's own files: the original's size and EXIF data, the proxy's size, the
// original's content hash.
constexpr std::array kPhotoFilled = {"width"sv,           "height"sv,    "original_width"sv,
                                     "original_height"sv, "exif_json"sv, "raw_content_hash"sv};

// The link of a row to the row it lives inside, as the catalogue says it.
constexpr ParentLink container_link(std::string_view table) {
  // The pointer needs no runtime check: the links are built in constant expressions, so a table
  // with no containment entry stops the build.
  const catalog::Containment* c = catalog::containment_of(table);
  return {c->column, c->parent};
}

constexpr std::array kTrashGesture = {"deleted_at"sv, "deleted_root"sv};

constexpr ParentLink kSessionParents[] = {container_link("sessions"),
                                          {"specialty_id", "specialities"}};
constexpr ParentLink kSpecialtyParents[] = {{"specialty_id", "specialities"}};
// This column is also in kPatients, so it does not travel with the row, yet
// links_to("specialities") still reports it.
constexpr ParentLink kPatientParents[] = {{"last_specialty_id", "specialities"}};
// duplicate_of and parent_id point back into photos. Both rows then share rank 11, so rank alone
// does not put the one pointed at first.
constexpr ParentLink kPhotoParents[] = {container_link("photos"),
                                        {"duplicate_of", "photos"},
                                        {"parent_id", "photos"},
                                        {"label_id", "custom_labels"}};
constexpr ParentLink kEventParents[] = {{"photo_id", "photos"}};
constexpr ParentLink kStepParents[] = {{"scenario_id", "shooting_scenarios"},
                                       {"label_id", "custom_labels"}};

// Every member of a rule named: one left out is a compile error, not a default.
constexpr TableSteps steps(decltype(TableSteps::apply) apply, decltype(TableSteps::arrived) arrived,
                           decltype(TableSteps::moved) moved,
                           decltype(TableSteps::merge_kept) merge_kept,
                           decltype(TableSteps::fills_pulled) fills_pulled,
                           decltype(TableSteps::sends_filled) sends_filled,
                           decltype(TableSteps::media_hash) media_hash,
                           decltype(TableSteps::kept_as_copy) kept_as_copy) {
  return TableSteps{apply,        arrived,      moved,      merge_kept,
                    fills_pulled, sends_filled, media_hash, kept_as_copy};
}
constexpr TableRule rule(std::string_view table, int rank, std::span<const ParentLink> parents,
                         std::span<const std::string_view> local_only,
                         std::span<const std::string_view> filled, bool builtin_stays_here,
                         std::span<const std::string_view> trash_gesture, TableSteps table_steps) {
  return TableRule{table,         rank,       parents, local_only, filled, builtin_stays_here,
                   trash_gesture, table_steps};
}

// A null member means the table has no special handling for that step.
constexpr TableSteps kNoSteps =
    steps(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
// Its files follow it, its history is rebuilt from its events, its delivery marks are merged
// apart, and its original's hash, read from its own file, is no edit but reaches the server. One
// moved here out of a patient or session removed elsewhere lives on as a copy, with its history.
constexpr TableSteps kPhotoSteps =
    steps(nullptr, build_history_if_edited, take_files_along, merge_pvs_sent_marks,
          hash_unknown_to_pulled, sends_own_hash, original_hash, give_photo_to_copy);
constexpr TableSteps kEventSteps =
    steps(apply_edit_event, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);

// The second value is the apply rank. A table ranks above the tables it links to, apart from links
// within photos: specialities 1, shooting_scenarios 3, shooting_scenario_steps 4. Equal ranks,
// such as the three at 8, are for tables with no link between them. A new table needs a rank above
// those of its parents.
constexpr TableRule kRules[] = {
    rule("specialities", 1, {}, kNone, kNone, false, kNone, kNoSteps),
    rule("classes", 1, {}, kNone, kNone, false, kNone, kNoSteps),
    rule("custom_labels", 2, {}, kLabels, kNone, false, kNone, kNoSteps),
    rule("shooting_scenarios", 3, kSpecialtyParents, kNone, kNone, false, kNone, kNoSteps),
    rule("shooting_scenario_steps", 4, kStepParents, kNone, kNone, false, kNone, kNoSteps),
    rule("export_templates", 5, {}, kNone, kNone, true, kNone, kNoSteps),
    rule("lab_contacts", 6, {}, kNone, kNone, false, kNone, kNoSteps),
    rule("export_recipes", 7, {}, kRecipes, kNone, true, kNone, kNoSteps),
    rule("smtp_configs", 8, {}, kSmtp, kNone, false, kNone, kNoSteps),
    rule("export_settings", 8, {}, kSyncStatus, kNone, false, kNone, kNoSteps),
    rule("cabinet_settings", 8, {}, kSyncStatus, kNone, false, kNone, kNoSteps),
    rule("patients", 9, kPatientParents, kPatients, kNone, false, kTrashGesture, kNoSteps),
    rule("sessions", 10, kSessionParents, kSyncStatus, kNone, false, kTrashGesture, kNoSteps),
    rule("photos", 11, kPhotoParents, kPhotos, kPhotoFilled, false, kTrashGesture, kPhotoSteps),
    rule("clinical_cases", 12, kSpecialtyParents, kNone, kNone, false, kNone, kNoSteps),
    rule("photo_edit_events", 12, kEventParents, kNone, kNone, false, kNone, kEventSteps),
};

// Built from kRules at compile time, so the names cannot drift from the rules. The array has
// static storage, which keeps the span from replicated_tables valid for the whole run.
constexpr auto kReplicatedNames = [] {
  std::array<std::string_view, std::size(kRules)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kRules[i].table;
  return names;
}();

bool contains(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::span<const std::string_view> replicated_tables() { return kReplicatedNames; }

bool is_replicated_table(std::string_view table) { return table_rule(table) != nullptr; }

// Returns a pointer into kRules that stays valid for the whole run, or nullptr for a table that is
// not replicated. Callers must test it.
const TableRule* table_rule(std::string_view table) {
  for (const TableRule& r : kRules)
    if (r.table == table) return &r;
  return nullptr;
}

// Tombstones come first with rank 0 although they have no rule, so is_replicated_table is false
// for them. An unknown table gets 13, one past the highest rank in kRules; a rule added at 13 or
// more would no longer sort before unknown tables.
int apply_rank(std::string_view table) {
  if (table == "tombstones") return 0;
  const TableRule* r = table_rule(table);
  return r ? r->rank : 13;
}

// Reads the links backwards, with one entry for each linking column, so a table can appear more
// than once. For "custom_labels" the result includes label_id of shooting_scenario_steps, then
// label_id of photos.
std::vector<std::pair<std::string_view, ParentLink>> links_to(std::string_view parent) {
  std::vector<std::pair<std::string_view, ParentLink>> out;
  for (const TableRule& r : kRules)
    for (const ParentLink& l : r.parents)
      if (l.table == parent) out.emplace_back(r.table, l);
  return out;
}

std::span<const std::string_view> local_only_columns(std::string_view table) {
  const TableRule* r = table_rule(table);
  return r ? r->local_only : kNone;
}

// Filled is not the same as local only: width is in kPhotoFilled but not in kPhotos, so it still
// travels and counts in the digest.
bool is_filled_column(std::string_view table, std::string_view column) {
  const TableRule* r = table_rule(table);
  return r && contains(r->filled, column);
}

bool is_local_only_column(std::string_view table, std::string_view column) {
  return contains(local_only_columns(table), column);
}

Result<std::vector<std::string>> replicated_columns(sql::Db& conn, std::string_view table) {
  ZV_TRY(auto names, conn.query_all("PRAGMA table_info(" + std::string(table) + ")", {},
                                    [](const sql::Row& r) { return r.get<std::string>(1); }));
  std::erase_if(names, [&](const std::string& c) { return is_local_only_column(table, c); });
  return names;
}

// Values are matched by position: the query must select exactly these columns in this order, or
// values land under the wrong names.
Result<json> row_to_json(const sql::Row& row, const std::vector<std::string>& columns) {
  json o = json::object();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    ZV_TRY(sql::Value v, row.get<sql::Value>(int(i)));
    json& slot = o[columns[i]];
    switch (v.type()) {
      case sql::Value::Type::Null:
        slot = nullptr;
        break;
      case sql::Value::Type::Integer:
        slot = std::get<std::int64_t>(v.v);
        break;
      case sql::Value::Type::Real: {
        const double d = std::get<double>(v.v);
        // JSON has no NaN or infinity, so these become null.
        slot = std::isfinite(d) ? json(d) : json(nullptr);
        break;
      }
      case sql::Value::Type::Text:
        // Invalid UTF-8 would make a later dump with default settings throw, so the text is
        // repaired here.
        slot = to_valid_utf8(std::get<std::string>(v.v));
        break;
      case sql::Value::Type::Blob: {
        const auto& b = std::get<sql::Blob>(v.v);
        // A blob becomes an ordinary JSON string; nothing in the object marks it as base64, so a
        // reader must know it from the column.
        slot = base64_encode(b.data(), b.size());
        break;
      }
    }
  }
  return o;
}

// Hashes every key and value except updated_at, so two rows that differ only in that time get the
// same digest.
std::string row_digest(const json& row_object) {
  // json objects keep their keys in byte order already.
  hashing::Sha256 h;
  for (auto it = row_object.begin(); it != row_object.end(); ++it) {
    if (it.key() == "updated_at") continue;
    h.update(it.key());
    // The separators keep name and value apart: without them, key "a" with 12 and key "a1" with 2
    // would both feed "a12". JSON escapes control characters inside strings, so a value cannot
    // contain either separator.
    h.update("\x1F", 1);
    // The compact dump keeps types distinct: the number 1 and the text "1" hash differently
    // because the text keeps its quotes.
    h.update(it.value().dump(-1, ' ', false, json::error_handler_t::replace));
    h.update("\x1E", 1);
  }
  return h.finalize_hex();
}

}  // namespace zv::receiver
