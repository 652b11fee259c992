// Sync bookkeeping: the state kept per practice server, the counts the status shows, and the
// run's report.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <mutex>

#include "pull_internal.h"
#include "sync_internal.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/catalog/photos/edit_journal.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/store/containment.h"
#include "zelvio/catalog/store/held_media.h"
#include "zelvio/catalog/store/kept_rows.h"
#include "zelvio/core/log.h"
#include "zelvio/core/time.h"
#include "zelvio/practice/vdds_push/delivery_map.h"
#include "zelvio/receiver/projection.h"
#include "zelvio/receiver/sync.h"

namespace zv::receiver {

namespace {

constexpr const char* kLog = "zelvio_lib::receiver::worker";

// A failed query and a missing row both give an empty string, so callers can take empty only as
// "nothing known". The queries passed in use COALESCE where the column may be NULL.
std::string read_text_or_empty(sql::Db& conn, const char* sql, const std::string& key) {
  auto r =
      conn.query_optional(sql, {key}, [](const sql::Row& row) { return row.get<std::string>(0); });
  return r && *r ? **r : std::string();
}

}  // namespace

// Built once: the table names joined by commas, then a suffix, so tables a and b give
// "a,b|pull-v2". A change to the names, their order or the suffix makes ensure_known_tables start
// the pull over for each server.
const std::string& known_tables_marker() {
  static const std::string marker = [] {
    std::string m;
    for (auto t : replicated_tables()) {
      if (!m.empty()) m += ',';
      m += t;
    }
    return m + "|pull-v2";
  }();
  return marker;
}

// A server without a row yet gets a default SyncState, and so does a read that fails; only the
// lock and the creation of the tables report an error.
Result<SyncState> read_sync_state(catalog::CatalogState& state, const std::string& fingerprint) {
  ZV_TRY(auto g, lock_catalog(state));
  sql::Db& conn = (*g)->conn;
  ZV_TRY_VOID(ensure_sync_tables(conn));
  auto r = conn.query_optional(
      "SELECT push_watermark, pull_cursor, COALESCE(server_id, ''), went_back_at IS NOT NULL, "
      "COALESCE(cursor_row, '') FROM receiver_sync_state WHERE receiver_fingerprint = ?1",
      {fingerprint}, [](const sql::Row& row) -> Result<SyncState> {
        SyncState s;
        ZV_TRY(s.push_watermark, row.get<std::string>(0));
        ZV_TRY(s.pull_cursor, row.get<std::int64_t>(1));
        ZV_TRY(s.server_id, row.get<std::string>(2));
        ZV_TRY(std::int64_t resending, row.get<std::int64_t>(3));
        // True from forget_server_holdings until end_resending clears the date.
        s.resending = resending != 0;
        ZV_TRY(s.cursor_row, row.get<std::string>(4));
        return s;
      });
  return r && *r ? **r : SyncState{};
}

// The upsert touches server_id alone, so the watermark and the cursor of a known server stay as
// they are.
Status store_server_id(catalog::CatalogState& state, const std::string& fingerprint,
                       const std::string& server_id) {
  ZV_TRY(auto g, lock_catalog(state));
  ZV_TRY_VOID((*g)->conn.execute(
      "INSERT INTO receiver_sync_state (receiver_fingerprint, server_id) VALUES (?1, ?2) ON "
      "CONFLICT(receiver_fingerprint) DO UPDATE SET server_id = excluded.server_id",
      {fingerprint, server_id}));
  return {};
}

// Drops what this workstation believes the server holds: the pull starts again at 0, and the notes
// on sent rows, deletions and media are cleared. All of it is one transaction, since a cursor at 0
// beside old notes would mix two views of the server. The date set here is what read_sync_state
// reports as `resending`.
Status forget_server_holdings(catalog::CatalogState& state, const std::string& fingerprint) {
  ZV_TRY(auto g, lock_catalog(state));
  sql::Db& conn = (*g)->conn;
  ZV_TRY_VOID(ensure_sync_tables(conn));
  ZV_TRY_VOID(catalog::ensure_held_media(conn));
  // Immediate takes SQLite's write lock at the start, so a busy database shows up here and not
  // halfway through the changes.
  ZV_TRY(sql::Transaction tx, conn.transaction(sql::TxKind::Immediate));
  ZV_TRY_VOID(conn.execute(
      "INSERT INTO receiver_sync_state (receiver_fingerprint, pull_cursor, went_back_at) VALUES "
      "(?1, 0, datetime('now')) ON CONFLICT(receiver_fingerprint) DO UPDATE SET pull_cursor = 0, "
      "went_back_at = excluded.went_back_at",
      {fingerprint}));
  // A version sent before may be one the server no longer holds: no echo to recognise.
  ZV_TRY_VOID(conn.exec("DELETE FROM sync_row_sent"));
  // Undoes store_held_tombstones: no deletion counts as held by the server any more.
  ZV_TRY_VOID(conn.exec("UPDATE sync_tombstones SET held_at = NULL WHERE held_at IS NOT NULL"));
  // The media step then asks the server, picture by picture, and sends what it lacks.
  ZV_TRY_VOID(conn.exec("UPDATE held_media SET on_server = 0 WHERE on_server <> 0"));
  return tx.commit();
}

Status end_resending(catalog::CatalogState& state, const std::string& fingerprint) {
  ZV_TRY(auto g, lock_catalog(state));
  ZV_TRY_VOID((*g)->conn.execute(
      "UPDATE receiver_sync_state SET went_back_at = NULL WHERE receiver_fingerprint = ?1",
      {fingerprint}));
  return {};
}

// Returns the cursor to pull from. A cursor may already have passed rows of a table that was not
// replicated at the time, and only a pull from 0 brings those back. With an equal marker a cursor
// of 812 comes back as 812; with another marker it is stored and returned as 0.
Result<std::int64_t> ensure_known_tables(catalog::CatalogState& state,
                                         const std::string& fingerprint, std::int64_t cursor) {
  ZV_TRY(auto g, lock_catalog(state));
  sql::Db& conn = (*g)->conn;
  const std::string stored = read_text_or_empty(
      conn,
      "SELECT COALESCE(known_tables, '') FROM receiver_sync_state WHERE receiver_fingerprint = ?1",
      fingerprint);
  if (stored == known_tables_marker()) return cursor;
  ZV_TRY_VOID(conn.execute(
      "INSERT INTO receiver_sync_state (receiver_fingerprint, pull_cursor, known_tables) VALUES "
      "(?1, 0, ?2) ON CONFLICT(receiver_fingerprint) DO UPDATE SET pull_cursor = 0, known_tables "
      "= excluded.known_tables",
      {fingerprint, known_tables_marker()}));
  // A first sync has no marker: it starts from 0 as well, but nothing was extended, so nothing is
  // logged.
  if (!stored.empty())
    ZV_INFO(kLog, "[Sync] tables répliquées étendues ({} -> {}) : re-pull complet", stored,
            known_tables_marker());
  return std::int64_t(0);
}

// The sending side's counterpart of ensure_known_tables. Digests made under another version cannot
// be compared with today's, so the watermark is emptied and the whole catalogue is swept again.
// The caller must go on with the returned watermark, not the one it passed in.
Result<std::string> ensure_digest_version(catalog::CatalogState& state,
                                          const std::string& fingerprint,
                                          const std::string& watermark) {
  ZV_TRY(auto g, lock_catalog(state));
  sql::Db& conn = (*g)->conn;
  const std::string stored =
      read_text_or_empty(conn,
                         "SELECT COALESCE(digest_version, '') FROM receiver_sync_state WHERE "
                         "receiver_fingerprint = ?1",
                         fingerprint);
  if (stored == kDigestVersion) return watermark;
  ZV_TRY_VOID(conn.execute(
      "INSERT INTO receiver_sync_state (receiver_fingerprint, push_watermark, digest_version) "
      "VALUES (?1, '', ?2) ON CONFLICT(receiver_fingerprint) DO UPDATE SET push_watermark = '', "
      "digest_version = excluded.digest_version",
      {fingerprint, kDigestVersion}));
  if (!stored.empty())
    ZV_INFO(kLog, "[Sync] version d'empreinte changée ({} -> {}) : re-balayage complet d'envoi",
            stored, kDigestVersion);
  return std::string();
}

namespace {

// Replaces the agreed version of a row. Without `content` the column becomes NULL, even if an
// earlier base had one. The clean-up of sent notes stops at `changed_at`: with versions sent at
// 10:00:00 and 10:00:05, a base of 10:00:00 removes the first note and keeps the second, which is
// still open.
Status write_base(sql::Db& conn, std::string_view table, const std::string& id,
                  const std::string& digest, const std::string& changed_at,
                  const std::optional<std::string>& content) {
  ZV_TRY_VOID(conn.execute(
      "INSERT INTO sync_row_base (table_name, record_id, digest, changed_at, content) VALUES (?1, "
      "?2, ?3, ?4, ?5) ON CONFLICT(table_name, record_id) DO UPDATE SET digest = excluded.digest, "
      "changed_at = excluded.changed_at, content = excluded.content",
      {std::string(table), id, digest, changed_at, content}));
  // What was sent up to that version is settled.
  ZV_TRY_VOID(conn.execute(
      "DELETE FROM sync_row_sent WHERE table_name = ?1 AND record_id = ?2 AND sent_at <= ?3",
      {std::string(table), id, changed_at}));
  return {};
}

}  // namespace

namespace {

// Writes each row to both sync_row_digest and the base table. It opens no transaction of its own;
// the callers wrap it in one, so that the two tables do not drift apart.
Status write_pushed_bases(sql::Db& conn, const std::vector<RowDigestEntry>& digests) {
  ZV_TRY(sql::Stmt st,
         conn.prepare("INSERT INTO sync_row_digest (table_name, record_id, digest) VALUES "
                      "(?1, ?2, ?3) ON CONFLICT(table_name, record_id) DO UPDATE SET digest = "
                      "excluded.digest"));
  for (const auto& d : digests) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    st.reset();
    ZV_TRY_VOID(st.bind_all({d.table_name, d.record_id, d.digest}));
    ZV_TRY(bool row, st.step());
    (void)row;
    // With its content, the base can later tell which columns changed. From a digest alone one can
    // only tell that something did.
    if (d.content.is_object())
      ZV_TRY_VOID(write_row_base(conn, d.table_name, d.record_id, d.content, d.changed_at));
    else
      ZV_TRY_VOID(write_base(conn, d.table_name, d.record_id, d.digest, d.changed_at, {}));
  }
  return {};
}

}  // namespace

// Bases and watermark are committed together. If the watermark moved on alone, the rows before it
// would count as sent while their bases still described older versions. A stored push also clears
// the last error.
Status store_push_progress(catalog::CatalogState& state, const std::string& fingerprint,
                           const std::string& watermark,
                           const std::vector<RowDigestEntry>& digests) {
  ZV_TRY(auto g, lock_catalog(state));
  sql::Db& conn = (*g)->conn;
  ZV_TRY_VOID(ensure_sync_tables(conn));
  ZV_TRY(sql::Transaction tx, conn.transaction(sql::TxKind::Deferred));
  ZV_TRY_VOID(write_pushed_bases(conn, digests));
  ZV_TRY_VOID(conn.execute(
      "INSERT INTO receiver_sync_state (receiver_fingerprint, push_watermark, last_sync_at) "
      "VALUES (?1, ?2, datetime('now')) ON CONFLICT(receiver_fingerprint) DO UPDATE SET "
      "push_watermark = excluded.push_watermark, last_sync_at = excluded.last_sync_at, "
      "last_error = NULL",
      {fingerprint, watermark}));
  return tx.commit();
}

namespace {

// `write` on the catalogue in one transaction.
template <class Write>
Status in_one_transaction(catalog::CatalogState& state, Write write) {
  // The guard is declared before the transaction, so the transaction ends first, while the
  // catalogue is still locked. An error from `write` returns before the commit.
  ZV_TRY(auto g, lock_catalog(state));
  sql::Db& conn = (*g)->conn;
  ZV_TRY_VOID(ensure_sync_tables(conn));
  ZV_TRY(sql::Transaction tx, conn.transaction(sql::TxKind::Deferred));
  ZV_TRY_VOID(write(conn));
  return tx.commit();
}

// Whether the row goes out inside another parent than the one last agreed (a move made here):
// only then is a received row this workstation's business. An edit of its other columns leaves
// it the business of the workstation that made it, which may have moved it meanwhile. A base
// that knows no content (an earlier version's) cannot tell: the row is taken as moved.
bool moves_row(sql::Db& conn, const RowDigestEntry& r) {
  // A table without a containment link has no parent column, so its rows cannot move.
  const catalog::Containment* link = catalog::containment_of(r.table_name);
  if (!link) return false;
  const auto base = read_row_base(conn, r.table_name, r.record_id);
  if (!base || !base->content) return true;
  const std::string column(link->column);
  // A column missing on either side reads as null, so absent and null count as the same parent.
  return r.content.value(column, json()) != base->content->value(column, json());
}

}  // namespace

// Records the bases as store_push_progress does, but leaves the watermark where it is.
Status store_pushed_bases(catalog::CatalogState& state, const std::vector<RowDigestEntry>& rows) {
  return in_one_transaction(state, [&](sql::Db& conn) { return write_pushed_bases(conn, rows); });
}

// Has to run before the bases of the same rows are rewritten: a move shows only as a difference
// between the row and its old base. With parent A in the base and B in the row it is a move; once
// the base says B as well, nothing is left to see.
Status store_sent_rows(catalog::CatalogState& state, const std::vector<RowDigestEntry>& rows) {
  return in_one_transaction(state, [&](sql::Db& conn) -> Status {
    ZV_TRY_VOID(ensure_received_rows_table(conn));
    ZV_TRY_VOID(ensure_move_tables(conn));
    for (const auto& r : rows) {
      // Noted for each row, moved or not, with the exact digest and time that was_sent looks for.
      ZV_TRY_VOID(note_sent(conn, r.table_name, r.record_id, r.digest, r.changed_at));
      if (!moves_row(conn, r)) continue;
      ZV_TRY_VOID(forget_received(conn, r.table_name, r.record_id));
      // The old parent is known only from the base's content. A row taken as moved because its
      // base is a digest alone gets no note of where it came from.
      if (const auto base = read_row_base(conn, r.table_name, r.record_id); base && base->content)
        ZV_TRY_VOID(note_moved_out(conn, r.table_name, r.record_id, r.content, *base->content));
    }
    return {};
  });
}

// Marks deletions as held by the server. A tombstone's record_id carries table and id in one text:
// "photos/ab12" is cut at the first slash into "photos" and "ab12", and a later slash stays part
// of the id.
Status store_held_tombstones(catalog::CatalogState& state,
                             const std::vector<const PushRow*>& batch) {
  return in_one_transaction(state, [&](sql::Db& conn) -> Status {
    for (const PushRow* r : batch) {
      const auto slash = r->record_id.find('/');
      // The batch also carries ordinary rows, which are skipped here.
      if (r->table_name != "tombstones" || slash == std::string::npos) continue;
      // A deletion made again since the collection keeps its later time and goes next time.
      ZV_TRY_VOID(conn.execute(
          "UPDATE sync_tombstones SET held_at = deleted_at WHERE table_name = ?1 AND record_id = "
          "?2 AND deleted_at = ?3",
          {r->record_id.substr(0, slash), r->record_id.substr(slash + 1), r->row_updated_at}));
    }
    return {};
  });
}

// `cursor` and `cursor_row` are written in one statement, so they always describe the same point
// of the pull. Unlike store_push_progress, this leaves last_error alone.
Status store_pull_cursor(catalog::CatalogState& state, const std::string& fingerprint,
                         std::int64_t cursor, const std::string& cursor_row) {
  ZV_TRY(auto g, lock_catalog(state));
  sql::Db& conn = (*g)->conn;
  ZV_TRY_VOID(ensure_sync_tables(conn));
  ZV_TRY_VOID(conn.execute(
      "INSERT INTO receiver_sync_state (receiver_fingerprint, pull_cursor, cursor_row, "
      "last_sync_at) VALUES (?1, ?2, ?3, datetime('now')) ON CONFLICT(receiver_fingerprint) DO "
      "UPDATE SET pull_cursor = excluded.pull_cursor, cursor_row = excluded.cursor_row, "
      "last_sync_at = excluded.last_sync_at",
      {fingerprint, cursor, cursor_row}));
  return {};
}

// Any failure counts as 0, including a table that does not exist yet because no pull has had to
// park a row.
std::uint64_t count_pending_rows(catalog::CatalogState& state) {
  auto g = lock_catalog(state);
  if (!g) return 0;
  auto n = (**g)->conn.query_value<std::int64_t>("SELECT COUNT(*) FROM sync_pending_rows");
  return n && *n > 0 ? std::uint64_t(*n) : 0;
}

Result<std::uint64_t> count_photos_without_media(catalog::CatalogState& state) {
  ZV_TRY(auto g, lock_catalog(state));
  return catalog::count_photos_without_files((*g)->conn);
}

namespace {

// Patients belong to one group when all three fields are equal. The names are stored already
// folded, so spellings that fold_name brings together share a key.
struct DuplicateKey {
  std::string nom, prenom, born;
  bool operator==(const DuplicateKey&) const = default;
};

// Counts the rows of the key table, not of patients. Whether the patient at hand is included
// depends on whether its own row is in the table at that moment.
Result<std::int64_t> patients_with_key(sql::Db& conn, const DuplicateKey& k) {
  return conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM sync_duplicate_keys WHERE nom = ?1 AND prenom = ?2 AND "
      "date_naissance = ?3",
      {k.nom, k.prenom, k.born});
}

// The patient's key, taken out of and put into its group: the change to the number of groups.
Result<std::int64_t> recount_patient(sql::Db& conn, const std::string& id) {
  auto read_key = [](const sql::Row& r) -> Result<DuplicateKey> {
    DuplicateKey k;
    ZV_TRY(k.nom, r.get<std::string>(0));
    ZV_TRY(k.prenom, r.get<std::string>(1));
    ZV_TRY(k.born, r.get<std::string>(2));
    return k;
  };
  // `before` is the key counted last time, `now` the one the patient has today. A patient deleted
  // or without a birth date has no `now` and simply leaves its group.
  ZV_TRY(auto before,
         conn.query_optional("SELECT nom, prenom, date_naissance FROM sync_duplicate_keys WHERE "
                             "patient_id = ?1",
                             {id}, read_key));
  ZV_TRY(auto now,
         conn.query_optional("SELECT COALESCE(nom, ''), COALESCE(prenom, ''), date_naissance FROM "
                             "patients WHERE id = ?1 AND date_naissance IS NOT NULL AND "
                             "date_naissance <> ''",
                             {id}, [&](const sql::Row& r) -> Result<DuplicateKey> {
                               ZV_TRY(DuplicateKey k, read_key(r));
                               return DuplicateKey{catalog::fold_name(k.nom),
                                                   catalog::fold_name(k.prenom), std::move(k.born)};
                             }));
  // Also covers a patient that had no key and still has none.
  if (before == now) return 0;
  std::int64_t change = 0;
  if (before) {
    ZV_TRY(std::int64_t n, patients_with_key(conn, *before));
    // A group needs at least two patients. This one is still counted here, so 2 means the group
    // ends with its departure, while 3 leaves a pair behind.
    if (n == 2) --change;
    ZV_TRY_VOID(conn.execute("DELETE FROM sync_duplicate_keys WHERE patient_id = ?1", {id}));
  }
  if (now) {
    // Counted after the old row is gone and before the new one is put in, so `n` is the number of
    // other patients. Exactly 1 makes a new pair; with 2 or more the group existed already. A
    // patient leaving one pair to form another gives -1 + 1 = 0.
    ZV_TRY(std::int64_t n, patients_with_key(conn, *now));
    if (n == 1) ++change;
    ZV_TRY_VOID(conn.execute(
        "INSERT INTO sync_duplicate_keys (patient_id, nom, prenom, date_naissance) VALUES (?1, "
        "?2, ?3, ?4)",
        {id, now->nom, now->prenom, now->born}));
  }
  return change;
}

}  // namespace

// Keeps a running count instead of grouping all patients each time: only those listed in
// sync_duplicate_stale are looked at again, and the sum of their changes is added to the stored
// number.
Result<std::uint64_t> count_duplicate_patient_groups(catalog::CatalogState& state) {
  ZV_TRY(auto g, lock_catalog(state));
  sql::Db& conn = (*g)->conn;
  ZV_TRY_VOID(ensure_duplicate_tables(conn));
  ZV_TRY(auto stale, conn.query_all("SELECT patient_id FROM sync_duplicate_stale", {},
                                    [](const sql::Row& r) { return r.get<std::string>(0); }));
  if (!stale.empty()) {
    // Keys, stale marks and count change together. A mark removed without its change being added
    // would leave the count wrong, with nothing to trigger another look.
    ZV_TRY(sql::Transaction tx, conn.transaction(sql::TxKind::Immediate));
    std::int64_t change = 0;
    // Each patient sees the keys left by the one before. If two stale patients newly share a key,
    // the first finds nobody and adds 0, the second finds one and adds 1.
    for (const auto& id : stale) {
      ZV_TRY(std::int64_t c, recount_patient(conn, id));
      change += c;
      ZV_TRY_VOID(conn.execute("DELETE FROM sync_duplicate_stale WHERE patient_id = ?1", {id}));
    }
    ZV_TRY_VOID(conn.execute(
        "UPDATE sync_duplicate_count SET group_count = group_count + ?1 WHERE id = 1", {change}));
    ZV_TRY_VOID(tx.commit());
  }
  ZV_TRY(std::int64_t n, conn.query_value<std::int64_t>(
                             "SELECT group_count FROM sync_duplicate_count WHERE id = 1"));
  // A negative number would turn into a huge one in the unsigned result.
  return std::uint64_t(std::max<std::int64_t>(n, 0));
}

// True the first time a table is met with a given server version. The set lives in memory, so a
// restart, or another server version, makes it true once more.
bool first_table_refusal(const std::string& server_version, const std::string& table) {
  static std::mutex m;
  static std::set<std::string> seen;
  std::lock_guard l(m);
  return seen.insert(server_version + "|" + table).second;
}

// ---- sync base of a row ----

std::optional<RowBase> read_row_base(sql::Db& conn, std::string_view table, const std::string& id) {
  // The base table comes first. A row known only to sync_row_digest yields its digest with an
  // empty `changed_at` and no content, and change_time and moves_row test for these gaps. A failed
  // query reads as no base.
  auto base = conn.query_optional(
      "SELECT digest, changed_at, content FROM sync_row_base WHERE table_name = ?1 AND record_id = "
      "?2",
      {std::string(table), id}, [](const sql::Row& r) -> Result<RowBase> {
        RowBase b;
        ZV_TRY(b.digest, r.get<std::string>(0));
        ZV_TRY(b.changed_at, r.get<std::string>(1));
        ZV_TRY(auto content, r.get<std::optional<std::string>>(2));
        // Content that is NULL or not a JSON object is left out; the digest and the time can still
        // be used.
        if (content)
          if (auto parsed = parse_json(*content); parsed && parsed->is_object())
            b.content = std::move(*parsed);
        return b;
      });
  if (base && *base) return **base;
  auto pushed = conn.query_optional(
      "SELECT digest FROM sync_row_digest WHERE table_name = ?1 AND record_id = ?2",
      {std::string(table), id}, [](const sql::Row& r) { return r.get<std::string>(0); });
  if (pushed && *pushed) return RowBase{**pushed, std::string(), std::nullopt};
  return std::nullopt;
}

namespace {

// A missing, unreadable or non-object note counts as no note.
std::optional<json> read_derived(sql::Db& conn, std::string_view table, const std::string& id) {
  auto text = conn.query_optional(
      "SELECT content FROM sync_row_derived WHERE table_name = ?1 AND record_id = ?2",
      {std::string(table), id}, [](const sql::Row& r) { return r.get<std::string>(0); });
  if (!text || !*text) return std::nullopt;
  auto parsed = parse_json(**text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Keeps of the note only the columns `row` does not hold with the noted value (`keep_equal`
// false: what the server agreed on) or those it still holds so (true: what no edit changed).
Status trim_derived(sql::Db& conn, std::string_view table, const std::string& id, const json& row,
                    bool keep_equal) {
  auto noted = read_derived(conn, table, id);
  if (!noted) return {};
  json kept = json::object();
  for (auto it = noted->begin(); it != noted->end(); ++it) {
    auto v = row.find(it.key());
    // For a note {a:1, b:2} and a row {a:1, b:3}, `keep_equal` true keeps a and false keeps b. A
    // column the row lacks counts as different.
    if ((v != row.end() && *v == it.value()) == keep_equal) kept[it.key()] = it.value();
  }
  if (kept == *noted) return {};
  // A note with no columns left is deleted, so derived rows do not pile up as empty objects.
  auto done =
      kept.empty()
          ? conn.execute("DELETE FROM sync_row_derived WHERE table_name = ?1 AND record_id = ?2",
                         {std::string(table), id})
          : conn.execute(
                "UPDATE sync_row_derived SET content = ?3 WHERE table_name = ?1 AND record_id = ?2",
                {std::string(table), id, dump_compact(kept)});
  if (!done) return fail(done.error());
  return {};
}

}  // namespace

// Sets the agreed version from a row's content. `updated_at` is taken out before the digest is
// made, so a new time stamp by itself does not make the row differ from its base. Content that is
// not an object is stored as an empty one.
Status write_row_base(sql::Db& conn, std::string_view table, const std::string& id,
                      const json& content, const std::string& changed_at) {
  json kept = content.is_object() ? content : json::object();
  kept.erase("updated_at");
  ZV_TRY_VOID(write_base(conn, table, id, row_digest(kept), changed_at, dump_compact(kept)));
  // What a repair wrote and the server now holds is agreed, no longer this workstation's own.
  return trim_derived(conn, table, id, kept, false);
}

// Merges into the earlier note: a column noted again takes the new value, and the others stay.
Status note_derived(sql::Db& conn, std::string_view table, const std::string& id,
                    const json& columns) {
  json noted = read_derived(conn, table, id).value_or(json::object());
  for (auto it = columns.begin(); it != columns.end(); ++it) noted[it.key()] = it.value();
  ZV_TRY_VOID(conn.execute(
      "INSERT INTO sync_row_derived (table_name, record_id, content) VALUES (?1, ?2, ?3) ON "
      "CONFLICT(table_name, record_id) DO UPDATE SET content = excluded.content",
      {std::string(table), id, dump_compact(noted)}));
  return {};
}

// The columns that still hold exactly the value a repair wrote. Reading also tidies the note, but
// the result is complete by then, so a failed tidy-up is ignored and is tried again at the next
// call.
std::set<std::string> derived_columns(sql::Db& conn, std::string_view table, const std::string& id,
                                      const json& row) {
  std::set<std::string> out;
  auto noted = read_derived(conn, table, id);
  if (!noted) return out;
  for (auto it = noted->begin(); it != noted->end(); ++it) {
    auto v = row.find(it.key());
    if (v != row.end() && *v == it.value()) out.insert(it.key());
  }
  // A value changed since (an edit here, a pulled version) is no longer the repair's.
  if (out.size() != noted->size()) (void)trim_derived(conn, table, id, row, true);
  return out;
}

// True when the row's only differences from its base come from a repair and something newer is
// already known here: a deletion, or a parked version later than the base. A real edit, or a base
// without content, gives false.
bool waits_for_newer_version(sql::Db& conn, const TableRule& rule, const std::string& id,
                             const json& row, const std::optional<RowBase>& base) {
  if (!base || !base->content) return false;
  const std::string table(rule.table);
  const auto derived = derived_columns(conn, table, id, row);
  if (derived.empty() || changed_since_base(rule, row, base, derived)) return false;
  auto deleted =
      conn.query_optional("SELECT 1 FROM sync_tombstones WHERE table_name = ?1 AND record_id = ?2",
                          {table, id}, [](const sql::Row& r) { return r.get<std::int64_t>(0); });
  if (deleted && *deleted) return true;
  // The table of waiting rows is made by the first pull that parks one.
  auto waiting = conn.query_optional(
      "SELECT 1 FROM sync_pending_rows WHERE table_name = ?1 AND record_id = ?2 AND "
      "row_updated_at > ?3",
      {table, id, base->changed_at}, [](const sql::Row& r) { return r.get<std::int64_t>(0); });
  // Where the table does not exist the query fails, which rightly means that no row is parked.
  return waiting && *waiting;
}

// The digest is part of the key, so several versions of one row can be noted at a time until
// write_base settles them. Sending the same version again only moves its time.
Status note_sent(sql::Db& conn, std::string_view table, const std::string& id,
                 const std::string& digest, const std::string& at) {
  ZV_TRY_VOID(conn.execute(
      "INSERT INTO sync_row_sent (table_name, record_id, digest, sent_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(table_name, record_id, digest) DO UPDATE SET sent_at = excluded.sent_at",
      {std::string(table), id, digest, at}));
  return {};
}

// Digest and time must both match exactly. The same content under another time is not taken for
// the version sent from here, and a failed query counts as not sent.
bool was_sent(sql::Db& conn, std::string_view table, const std::string& id,
              const std::string& digest, const std::string& at) {
  auto r = conn.query_optional(
      "SELECT 1 FROM sync_row_sent WHERE table_name = ?1 AND record_id = ?2 AND digest = ?3 AND "
      "sent_at = ?4",
      {std::string(table), id, digest, at},
      [](const sql::Row& row) { return row.get<std::int64_t>(0); });
  return r && *r;
}

std::optional<std::string> noted_change(sql::Db& conn, std::string_view table,
                                        const std::string& id) {
  auto note = conn.query_optional(
      "SELECT changed_at FROM sync_row_changes WHERE table_name = ?1 AND record_id = ?2",
      {std::string(table), id}, [](const sql::Row& r) { return r.get<std::string>(0); });
  if (!note || !*note) return std::nullopt;
  return **note;
}

// Overwrites the earlier note even when `at` is older. The triggers from ensure_change_triggers
// write to the same table.
Status note_change(sql::Db& conn, std::string_view table, const std::string& id,
                   const std::string& at) {
  ZV_TRY_VOID(conn.execute(
      "INSERT INTO sync_row_changes (table_name, record_id, changed_at) VALUES (?1, ?2, ?3) ON "
      "CONFLICT(table_name, record_id) DO UPDATE SET changed_at = excluded.changed_at",
      {std::string(table), id, at}));
  return {};
}

// Gives each updatable replicated table a trigger that notes when a replicated column really
// changes. For columns a and b the condition reads "NEW.a IS NOT OLD.a OR NEW.b IS NOT OLD.b". IS
// NOT also sees a change from or to NULL, where <> would give NULL and the trigger would stay
// silent.
Status ensure_change_triggers(sql::Db& conn) {
  for (std::string_view table : replicated_tables()) {
    // Rows applied by a step of their own are written once, never updated.
    if (table_rule(table)->steps.apply) continue;
    ZV_TRY(auto columns, replicated_columns(conn, table));
    std::string when;
    // What the program fills in from its own files is no change.
    for (const auto& c : columns)
      if (c != "id" && c != "updated_at" && !is_filled_column(table, c))
        when += fmt::format("{}NEW.{} IS NOT OLD.{}", when.empty() ? "" : " OR ", c, c);
    const std::string name = fmt::format("trg_{}_sync_changed", table);
    const std::string stored = read_text_or_empty(
        conn, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1", name);
    // Without a column to compare, the WHEN clause would be empty and the SQL invalid, so an older
    // trigger is removed instead.
    if (when.empty()) {
      if (!stored.empty()) ZV_TRY_VOID(conn.exec("DROP TRIGGER IF EXISTS " + name));
      continue;
    }
    // An update that sets `updated_at` itself provides the time; one that leaves it alone is noted
    // with the current time.
    const catalog::KeptTrigger t{
        name, fmt::format(" AFTER UPDATE ON {} FOR EACH ROW WHEN {} BEGIN INSERT INTO "
                          "sync_row_changes (table_name, record_id, changed_at) VALUES ('{}', "
                          "NEW.id, CASE WHEN NEW.updated_at IS NOT OLD.updated_at THEN "
                          "NEW.updated_at ELSE datetime('now') END) ON CONFLICT(table_name, "
                          "record_id) DO UPDATE SET changed_at = excluded.changed_at; END",
                          table, when, table)};
    // Remade only when the stored text is out of date, for instance after a new replicated column
    // lengthened the condition.
    if (!catalog::is_current(t, stored)) ZV_TRY_VOID(conn.exec(catalog::remake_triggers({t})));
  }
  return {};
}

std::string local_change_time(sql::Db& conn, std::string_view table, const std::string& id,
                              const std::string& updated_at, const std::optional<RowBase>& base) {
  return change_time(noted_change(conn, table, id), updated_at, base);
}

// Without a note the row's own `updated_at` stands. With a base of 10:00:02, a note of 10:00:05 is
// used as it is, while one of 10:00:02 or earlier becomes 10:00:03. The times are compared as
// text, which needs one common format with the largest unit first.
std::string change_time(const std::optional<std::string>& note, const std::string& updated_at,
                        const std::optional<RowBase>& base) {
  if (!note) return updated_at;
  if (!base || base->changed_at.empty() || *note > base->changed_at) return *note;
  // Changed in the second the base was agreed: the server keeps only what is newer than the
  // row it holds, so the change goes out as the next second, never lost at an equal time.
  return second_after(base->changed_at);
}

// Carries over as a clock does: 23:59:59 becomes 00:00:00 of the next day. A text that cannot be
// parsed comes back unchanged.
std::string second_after(const std::string& at) {
  if (auto t = parse_sqlite_datetime(at))
    return format_sqlite_datetime(*t + std::chrono::seconds(1));
  return at;
}

// Table and column names go straight into the SQL, as SQLite cannot bind them, so they must come
// from the program's own lists; the id is bound. No columns, or no such row, gives an empty
// optional and not an error.
Result<std::optional<json>> read_row_object(sql::Db& conn, std::string_view table,
                                            const std::string& id,
                                            const std::vector<std::string>& columns) {
  if (columns.empty()) return std::optional<json>();
  std::string list;
  for (const auto& c : columns) list += (list.empty() ? "" : ", ") + c;
  return conn.query_optional(fmt::format("SELECT {} FROM {} WHERE id = ?1", list, table), {id},
                             [&](const sql::Row& r) { return row_to_json(r, columns); });
}

namespace {

// What received files fill in from the photo's own files, and the time they stamp.
constexpr std::array kFilledByFiles = {"width",           "height",    "original_width",
                                       "original_height", "exif_json", "updated_at"};

// The photos waiting for their files whose sync base is a digest alone (a base with its content
// already leaves filled columns aside), with that digest: read off the index of the photos the
// media step fills, without a read of each.
Result<std::vector<std::pair<std::string, std::string>>> waiting_on_digest(sql::Db& conn) {
  // Picks the digest in the same order as read_row_base: the base table if it has the row, else
  // sync_row_digest. json_valid is tested first because json_type raises an error on malformed
  // text; NULL or broken content then passes as "not an object".
  return conn.query_all(
      std::string("SELECT p.id, CASE WHEN b.record_id IS NULL THEN d.digest ELSE b.digest END "
                  "FROM photos p LEFT JOIN sync_row_base b ON b.table_name = 'photos' AND "
                  "b.record_id = p.id LEFT JOIN sync_row_digest d ON d.table_name = 'photos' AND "
                  "d.record_id = p.id WHERE ") +
          kPhotoAwaitingMedia +
          " AND CASE WHEN b.record_id IS NULL THEN d.record_id IS NOT NULL ELSE (CASE WHEN "
          "json_valid(b.content) THEN json_type(b.content) END) IS NOT 'object' END",
      {}, [](const sql::Row& r) -> Result<std::pair<std::string, std::string>> {
        ZV_TRY(std::string id, r.get<std::string>(0));
        ZV_TRY(std::string digest, r.get<std::string>(1));
        return std::pair{std::move(id), std::move(digest)};
      });
}

}  // namespace

// To be called before the media step, as it keeps each row as it was before its files arrived.
// keep_received_files_local later compares against these copies.
Result<std::vector<WaitingPhoto>> photos_waiting_unchanged(catalog::CatalogState& state) {
  ZV_TRY(auto g, lock_catalog(state));
  sql::Db& conn = (*g)->conn;
  ZV_TRY(auto columns, replicated_columns(conn, "photos"));
  ZV_TRY(auto photos, waiting_on_digest(conn));
  std::vector<WaitingPhoto> out;
  for (auto& [id, digest] : photos) {
    ZV_TRY(auto obj, read_row_object(conn, "photos", id, columns));
    // A photo whose digest no longer matches has an edit still to be pushed. It is left out, so
    // that its base is not moved over that edit.
    if (obj && row_digest(*obj) == digest) out.push_back({std::move(id), std::move(*obj)});
  }
  return out;
}

// Runs after the files have arrived and takes the columns they filled into the sync base.
// Otherwise those values would look like an edit made here and be pushed. It opens no transaction:
// after an error, the photos already handled keep their new base.
Status keep_received_files_local(catalog::CatalogState& state,
                                 const std::vector<WaitingPhoto>& photos) {
  if (photos.empty()) return {};
  ZV_TRY(auto g, lock_catalog(state));
  sql::Db& conn = (*g)->conn;
  ZV_TRY(auto columns, replicated_columns(conn, "photos"));
  for (const auto& p : photos) {
    // A photo still without its original (a refused download) had nothing filled in.
    ZV_TRY(auto still,
           conn.query_optional("SELECT 1 FROM photos WHERE id = ?1 AND COALESCE(raw_path, '') = ''",
                               {p.id}, [](const sql::Row& r) { return r.get<std::int64_t>(0); }));
    if (still) continue;
    ZV_TRY(auto obj, read_row_object(conn, "photos", p.id, columns));
    const auto base = read_row_base(conn, "photos", p.id);
    // The photo was deleted in the meantime, or has no base to bring up to date.
    if (!obj || !base) continue;
    // Only what the files filled in: an edit made meanwhile stays a change to push.
    json was = p.before, now = *obj;
    for (const char* k : kFilledByFiles) {
      was.erase(k);
      now.erase(k);
    }
    // If only width and height went from empty to a value, both sides are equal once those keys
    // are gone, and the base is renewed. If another column changed too, they differ and the row
    // stays as it is.
    if (was != now) continue;
    // The base keeps its agreed time, since the server has received no new version. Its content is
    // now stored too, so waiting_on_digest does not list the photo again.
    if (row_digest(*obj) != base->digest)
      ZV_TRY_VOID(write_row_base(conn, "photos", p.id, *obj, base->changed_at));
  }
  return {};
}

// ---- report ----

ordered_json SyncReport::to_json() const {
  // ordered_json keeps the keys in the order they are set. Each key is present in every report: an
  // absent value is written as null and an empty list as [], so a reader need not test for missing
  // keys.
  ordered_json o;
  o["pushed"] = pushed;
  o["pulled"] = pulled;
  o["keptLocal"] = kept_local;
  o["rowsPending"] = rows_pending;
  o["duplicates"] = duplicates;
  o["diskLow"] = disk_low;
  o["mediaPending"] = media_pending;
  o["mediaUploaded"] = media_uploaded;
  o["mediaDownloaded"] = media_downloaded;
  o["mediaAvatars"] = media_avatars;
  o["localDiskFull"] = local_disk_full ? ordered_json{{"free", local_disk_full->free},
                                                      {"needed", local_disk_full->needed}}
                                       : ordered_json(nullptr);
  o["editedPhotoIds"] = ordered_json::array();
  for (const auto& id : edited_photo_ids) o["editedPhotoIds"].push_back(id);
  o["error"] = error ? ordered_json(*error) : ordered_json(nullptr);
  o["via"] = via ? ordered_json(*via) : ordered_json(nullptr);
  o["movedFilesWaiting"] = moved_files_waiting
                               ? ordered_json{{"photos", moved_files_waiting->photos},
                                              {"error", moved_files_waiting->error}}
                               : ordered_json(nullptr);
  o["serverWentBack"] = server_went_back;
  return o;
}

ordered_json SyncProgress::to_json() const {
  return ordered_json{{"stage", stage}, {"done", done}, {"total", total}, {"bytes", bytes}};
}

}  // namespace zv::receiver
