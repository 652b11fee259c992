// How a catalogue row travels: the replicated tables, the columns of a table that leave this
// workstation, the row object (JSON, keys in byte order) and its digest.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::receiver {

// The sync's own answer when no catalogue is open.
inline constexpr const char* kNoCatalog = "Aucun catalogue ouvert.";

// The replicated tables, in push order: those of the rules below, named once there.
std::span<const std::string_view> replicated_tables();

bool is_replicated_table(std::string_view table);

// A column of a row naming its parent row in another (or the same) table; those by which a
// row lives inside another are the catalogue's (zelvio/catalog/store/containment.h).
struct ParentLink {
  std::string_view column;
  std::string_view table;
};

struct PulledRow;
struct PullApplyContext;
struct RowBase;
struct RowOutcome;
struct TableRule;

// What one table does that the others do not, along the pull and the push: no step, none done.
// The pull's steps read the pulled row's payload as parsed once for it.
struct TableSteps {
  // Applies a pulled row in place of the column merge (rows written once and never changed);
  // `payload` as parsed, or why it could not be.
  RowOutcome (*apply)(sql::Db& conn, const PulledRow& row, const Result<json>& payload,
                      PullApplyContext& ctx) = nullptr;
  // A row new here, just written.
  void (*arrived)(sql::Db& conn, const std::string& id, PullApplyContext& ctx) = nullptr;
  // A row now inside another parent row than before (a pulled move, a copy of a deleted parent).
  void (*moved)(sql::Db& conn, const std::string& id, PullApplyContext& ctx) = nullptr;
  // The row kept here against a pulled version (its merge goes out again) takes from `pulled`
  // what is merged apart from the columns.
  void (*merge_kept)(sql::Db& conn, const std::string& id, const json& pulled) = nullptr;
  // Whether `row`, as held after the pull, knows what the program fills in and `pulled` lacks:
  // it is read again by the next collection.
  bool (*fills_pulled)(const json& row, const json& pulled) = nullptr;
  // Whether all `row` changed since `base` is what this workstation filled in and the server
  // lacks: it goes out alone, as the second after the base, never over a later edit.
  bool (*sends_filled)(const TableRule& rule, const json& row, const RowBase& base) = nullptr;
  // The picture a pushed row names, that the server is to expect; empty for none.
  std::string (*media_hash)(const json& row) = nullptr;
  // The row `id`, moved here out of a parent removed elsewhere, lives on as `copy` (its columns
  // already copied): what belongs to it besides its columns goes to the copy. Without it, a row
  // of the table is never kept as a copy of itself.
  void (*kept_as_copy)(sql::Db& conn, const std::string& id, const std::string& copy,
                       PullApplyContext& ctx) = nullptr;
};

// How the rows of one replicated table are arbitrated; the push and the pull both read it.
struct TableRule {
  std::string_view table;
  // Place in the apply order: parents before children (tombstones first, at 0).
  int rank = 0;
  std::span<const ParentLink> parents;
  // What describes this workstation's copy and never leaves it, nor is written by a row that
  // arrives (paths, counters, the SMTP password).
  std::span<const std::string_view> local_only;
  // What the program fills in by itself from the files it holds (sizes, EXIF, the original's
  // hash): the same wherever the file is, so never an edit. They travel with the row, but never
  // make it count as changed nor win; a pulled row fills them only where this copy has none.
  std::span<const std::string_view> filled;
  // Built-in rows stay on each workstation (built-in export recipes and templates).
  bool builtin_stays_here = false;
  // The columns a trash or restore writes: one gesture, merged as one (a mix of two gestures
  // would leave a row in the trash under no root, or under a root it is not inside).
  std::span<const std::string_view> trash_gesture;
  TableSteps steps;
};

// The rule of a replicated table; none for any other name.
const TableRule* table_rule(std::string_view table);
// The apply order of a pulled row's table: 0 for tombstones, then the rules' ranks, 13 for any
// other name.
int apply_rank(std::string_view table);

// Every column of the rules naming a row of `parent`, with its table.
std::vector<std::pair<std::string_view, ParentLink>> links_to(std::string_view parent);

std::span<const std::string_view> local_only_columns(std::string_view table);
bool is_local_only_column(std::string_view table, std::string_view column);
bool is_filled_column(std::string_view table, std::string_view column);

// The table's columns in table order less its local-only ones; a missing table gives none.
// `table` must come from a fixed list: it is placed into the statement text.
Result<std::vector<std::string>> replicated_columns(sql::Db& conn, std::string_view table);

// The row object of a row read by a SELECT listing `columns` in that order: NULL as null,
// INTEGER as an integer, REAL as a number (null when not finite), TEXT as a string (invalid
// UTF-8 as U+FFFD), BLOB as standard padded Base64. A name given twice keeps the later value.
Result<json> row_to_json(const sql::Row& row, const std::vector<std::string>& columns);

// SHA-256 over every key but "updated_at" in byte order: key, 0x1F, compact JSON value, 0x1E;
// 64 lower-case hexadecimal characters.
std::string row_digest(const json& row_object);

}  // namespace zv::receiver
