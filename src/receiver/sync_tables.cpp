// The sync's own tables, beside the catalogue's rows: each made here, at its first use, with
// what its rows name, so that they go with the patient, session or photo they were made from
// (catalog/store/kept_rows.h). The tombstones and the removals pulled from elsewhere alone
// outlive their rows: they are the deletions.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "pull_internal.h"
#include "sync_internal.h"
#include "zelvio/catalog/store/kept_rows.h"

namespace zv::receiver {

namespace {

using catalog::NamedRows;

constexpr std::array<const char*, 3> kPatientRows = {"patients", "sessions", "photos"};

// Tables of one row per replicated row, under its table's name and its id.
std::vector<NamedRows> per_row(const char* table, std::span<const char* const> named_rows) {
  std::vector<NamedRows> out;
  for (const char* named : named_rows)
    out.push_back(
        {table, "record_id", named, fmt::format("table_name = '{}'", named), false, true});
  return out;
}
std::vector<NamedRows> per_row(const char* table) { return per_row(table, kPatientRows); }

// The bases, digests and changes noted of each row, the versions sent and the columns a repair
// wrote: the sync base (they hold the rows' contents). A user label's too: an erasure takes the
// labels that were the erased photos' alone, and their text with them.
std::vector<NamedRows> base_rows() {
  constexpr std::array<const char*, 4> kNamed = {"patients", "sessions", "photos", "custom_labels"};
  std::vector<NamedRows> out;
  for (const char* t : {"sync_row_base", "sync_row_digest", "sync_row_changes", "sync_row_derived",
                        "sync_row_sent"})
    for (NamedRows& r : per_row(t, kNamed)) out.push_back(std::move(r));
  return out;
}

// Added to an existing table, once.
Status add_missing_column(sql::Db& conn, const char* table, const char* column) {
  ZV_TRY(auto columns,
         conn.query_all(fmt::format("SELECT name FROM pragma_table_info('{}')", table), {},
                        [](const sql::Row& r) { return r.get<std::string>(0); }));
  if (columns.empty() || std::find(columns.begin(), columns.end(), column) != columns.end())
    return {};
  return conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} TEXT", table, column));
}

Result<bool> table_exists(sql::Db& conn, const char* table) {
  ZV_TRY(auto found,
         conn.query_optional("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                             {std::string(table)},
                             [](const sql::Row& r) { return r.get<std::int64_t>(0); }));
  return found.has_value();
}

// Each patient's folded name and birth date as last counted, the patients written since, and the
// number of groups of patients alike: a run reads the patients written since, not every patient
// (the folding is the program's own, so the triggers only note who changed; a patient without an
// id, which no sync carries, is left out). The count of changes an earlier version kept in
// sync_duplicate_groups, and its triggers, go at opening (drop_former_objects).
constexpr const char* kDuplicateTables =
    "CREATE TABLE sync_duplicate_count (id INTEGER PRIMARY KEY CHECK (id = 1), group_count "
    "INTEGER NOT NULL);\n"
    "INSERT INTO sync_duplicate_count (id, group_count) VALUES (1, 0);\n"
    "CREATE TABLE IF NOT EXISTS sync_duplicate_keys (patient_id TEXT PRIMARY KEY, nom TEXT NOT "
    "NULL, prenom TEXT NOT NULL, date_naissance TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_sync_duplicate_keys ON sync_duplicate_keys (nom, prenom, "
    "date_naissance);\n"
    "DELETE FROM sync_duplicate_keys;\n"
    "CREATE TABLE IF NOT EXISTS sync_duplicate_stale (patient_id TEXT PRIMARY KEY);\n";

// No OR IGNORE: a trigger takes the conflict rule of the statement that fired it (a pulled row's
// upsert aborts). A deleted patient's folded key goes with it at once, its group counted one
// patient less as the next count would: the key holds its name.
std::vector<catalog::KeptTrigger> duplicate_triggers() {
  const std::string stale = [] {
    std::string out;
    for (const char* r : {"OLD", "NEW"})
      out += fmt::format(
          "INSERT INTO sync_duplicate_stale SELECT {0}.id WHERE {0}.id IS NOT NULL AND NOT "
          "EXISTS (SELECT 1 FROM sync_duplicate_stale WHERE patient_id = {0}.id); ",
          r);
    return out;
  }();
  const std::string added = stale.substr(stale.find("INSERT", 1));
  return {
      {"trg_patients_duplicate_stale_added", " AFTER INSERT ON patients BEGIN " + added + "END"},
      {"trg_patients_duplicate_stale_removed",
       " AFTER DELETE ON patients BEGIN UPDATE sync_duplicate_count SET group_count = "
       "group_count - 1 WHERE id = 1 AND (SELECT COUNT(*) FROM sync_duplicate_keys k INNER JOIN "
       "sync_duplicate_keys o ON o.nom = k.nom AND o.prenom = k.prenom AND o.date_naissance = "
       "k.date_naissance WHERE k.patient_id = OLD.id) = 2; DELETE FROM sync_duplicate_keys WHERE "
       "patient_id = OLD.id; DELETE FROM sync_duplicate_stale WHERE patient_id = OLD.id; END"},
      {"trg_patients_duplicate_stale_changed",
       " AFTER UPDATE OF id, nom, prenom, date_naissance ON patients WHEN NEW.id IS NOT OLD.id OR "
       "NEW.nom IS NOT OLD.nom OR NEW.prenom IS NOT OLD.prenom OR NEW.date_naissance IS NOT "
       "OLD.date_naissance BEGIN " +
           stale + "END"},
  };
}

// Makes the table (`sql`), then the rule that takes its rows with theirs.
Status made_with_rule(sql::Db& conn, const char* sql, const std::vector<NamedRows>& rules) {
  ZV_TRY_VOID(conn.exec(sql));
  return catalog::ensure_rows_go_with_theirs(conn, rules);
}

}  // namespace

Status create_kept_table(sql::Db& conn, const char* table, const char* script) {
  ZV_TRY(bool made, table_exists(conn, table));
  if (made) return {};
  ZV_TRY(sql::Transaction tx, conn.transaction(sql::TxKind::Immediate));
  ZV_TRY(made, table_exists(conn, table));
  if (made) return {};
  ZV_TRY_VOID(conn.exec(script));
  return tx.commit();
}

Status ensure_sync_tables(sql::Db& conn) {
  ZV_TRY_VOID(add_missing_column(conn, "sync_row_base", "content"));
  ZV_TRY_VOID(add_missing_column(conn, "receiver_sync_state", "server_id"));
  ZV_TRY_VOID(add_missing_column(conn, "receiver_sync_state", "went_back_at"));
  ZV_TRY_VOID(add_missing_column(conn, "receiver_sync_state", "cursor_row"));
  // The deletion time the server is known to hold: a tombstone is pushed once, and again only
  // when the row is deleted anew.
  ZV_TRY_VOID(add_missing_column(conn, "sync_tombstones", "held_at"));
  ZV_TRY_VOID(conn.exec(
      "CREATE TABLE IF NOT EXISTS sync_row_derived (table_name TEXT NOT NULL, record_id TEXT NOT "
      "NULL, content TEXT NOT NULL, PRIMARY KEY (table_name, record_id))"));
  ZV_TRY_VOID(conn.exec(
      "CREATE TABLE IF NOT EXISTS sync_row_sent (table_name TEXT NOT NULL, record_id TEXT NOT "
      "NULL, digest TEXT NOT NULL, sent_at TEXT NOT NULL, PRIMARY KEY (table_name, record_id, "
      "digest))"));
  return catalog::ensure_rows_go_with_theirs(conn, base_rows());
}

Status ensure_pending_rows_table(sql::Db& conn) {
  return made_with_rule(
      conn,
      "CREATE TABLE IF NOT EXISTS sync_pending_rows (table_name TEXT NOT NULL, record_id TEXT NOT "
      "NULL, server_seq INTEGER NOT NULL, row_updated_at TEXT NOT NULL, payload_json TEXT NOT "
      "NULL, origin_device_id TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 1, first_seen_at "
      "TEXT NOT NULL DEFAULT (datetime('now')), last_error TEXT, PRIMARY KEY (table_name, "
      "record_id))",
      per_row("sync_pending_rows"));
}

Status ensure_received_rows_table(sql::Db& conn) {
  // With the triggers an earlier version made for the same rule, under other names, dropped.
  return made_with_rule(conn,
                        "CREATE TABLE IF NOT EXISTS sync_received_rows (table_name TEXT NOT NULL, "
                        "record_id TEXT NOT NULL, PRIMARY KEY (table_name, record_id));\n"
                        "DROP TRIGGER IF EXISTS trg_sessions_received_gone;\n"
                        "DROP TRIGGER IF EXISTS trg_photos_received_gone;",
                        per_row("sync_received_rows"));
}

// The session or patient a photo was moved out of, as sent, goes with the photo, not with the
// parent: it is what tells a removal of the parent elsewhere from one of the photo. The removals
// pulled from elsewhere are deletions themselves, as the tombstones, and name only ids.
Status ensure_move_tables(sql::Db& conn) {
  ZV_TRY_VOID(made_with_rule(
      conn,
      "CREATE TABLE IF NOT EXISTS sync_moved_out (table_name TEXT NOT NULL, record_id TEXT NOT "
      "NULL, parent_id TEXT NOT NULL, PRIMARY KEY (table_name, record_id, parent_id))",
      per_row("sync_moved_out")));
  return conn.exec(
      "CREATE TABLE IF NOT EXISTS sync_removed_elsewhere (table_name TEXT NOT NULL, record_id "
      "TEXT NOT NULL, PRIMARY KEY (table_name, record_id))");
}

Status ensure_moved_files_table(sql::Db& conn) {
  return made_with_rule(
      conn,
      "CREATE TABLE IF NOT EXISTS sync_moved_files_waiting (photo_id TEXT PRIMARY KEY, last_error "
      "TEXT NOT NULL, since TEXT NOT NULL DEFAULT (datetime('now')))",
      {{"sync_moved_files_waiting", "photo_id", "photos", "", false, true}});
}

Status ensure_duplicate_tables(sql::Db& conn) {
  const std::vector<catalog::KeptTrigger> triggers = duplicate_triggers();
  const std::string made = std::string(kDuplicateTables) + catalog::remake_triggers(triggers) +
                           // Every patient held before counts once.
                           "INSERT OR IGNORE INTO sync_duplicate_stale SELECT id FROM patients "
                           "WHERE id IS NOT NULL;";
  ZV_TRY_VOID(create_kept_table(conn, "sync_duplicate_count", made.c_str()));
  ZV_TRY(catalog::TriggerForms forms, catalog::trigger_forms(conn, triggers));
  if (forms.whole(triggers) && forms.current) return {};
  // Another form kept the same facts: the triggers are replaced, and the keys of patients gone
  // meanwhile are counted out at the next count.
  ZV_TRY(sql::Transaction tx, conn.transaction(sql::TxKind::Immediate));
  ZV_TRY_VOID(conn.exec(catalog::remake_triggers(triggers) +
                        "INSERT OR IGNORE INTO sync_duplicate_stale SELECT patient_id FROM "
                        "sync_duplicate_keys WHERE patient_id NOT IN (SELECT id FROM patients "
                        "WHERE id IS NOT NULL);"));
  return tx.commit();
}

}  // namespace zv::receiver
