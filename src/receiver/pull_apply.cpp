// A batch of pulled rows: applied in dependency order, the refused ones parked and retried, then
// the repairs, the commit, the rebuilt histories and the removal of the files left without a row.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "pull_internal.h"
#include "sync_internal.h"
#include "table_steps.h"
#include "zelvio/catalog/store/bulk_write.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/erasure.h"
#include "zelvio/catalog/store/long_write_record.h"
#include "zelvio/catalog/store/unnamed_files.h"
#include "zelvio/core/log.h"
#include "zelvio/core/text.h"
#include "zelvio/practice/vdds_push/delivery_map.h"
#include "zelvio/receiver/projection.h"
#include "zelvio/receiver/sync.h"

namespace zv::receiver {

namespace {

// Takes one pull from its rows to a committed catalogue, holding the catalogue lock throughout.
// apply_pulled_rows drives it: a single PullApplyContext travels through the first pass, the retry
// and two of the repairs, gathering what has to wait for the commit, namely the photos to rebuild
// and the files to remove. The table sync_pending_rows carries refused rows from one pull to the
// next. A failure to open, read or commit returns early with an error, while a refused row or a
// failed repair is logged and the batch goes on.
constexpr const char* kLog = "zelvio_lib::receiver::worker";

// Sorts pointers, so the rows stay where they are and must outlive the vector. Rank decides before
// sequence: a row of rank 1 with server_seq 90 goes before one of rank 2 with server_seq 12. Full
// ties keep their incoming order.
void sort_for_apply(std::vector<const PulledRow*>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const PulledRow* a, const PulledRow* b) {
    const int ra = apply_rank(a->table_name), rb = apply_rank(b->table_name);
    if (ra != rb) return ra < rb;
    return a->server_seq < b->server_seq;
  });
}

// Wording for the log alone: looks up each parent the payload names and lists those not found
// here. A table without a rule gives the same "aucun parent manquant" as a row whose parents are
// present.
std::string parents_text(sql::Db& conn, const std::string& table, const std::string& payload) {
  auto parsed = parse_json(payload);
  // Text that does not parse, or is no JSON object, becomes an empty object, so no link is looked
  // up.
  const json obj = parsed && parsed->is_object() ? *parsed : json::object();
  std::vector<std::string> missing;
  const TableRule* rule = table_rule(table);
  for (const ParentLink& link : rule ? rule->parents : std::span<const ParentLink>()) {
    const std::string column(link.column), parent(link.table);
    auto it = obj.find(column);
    // A link that is missing, null or not a string names no parent, so nothing can be lacking
    // through it.
    if (it == obj.end() || !it->is_string()) continue;
    const std::string value(trim_ascii(it->get<std::string>()));
    if (value.empty()) continue;
    auto found = conn.query_optional("SELECT 1 FROM " + parent + " WHERE id = ?1", {value},
                                     [](const sql::Row& r) { return r.get<std::int64_t>(0); });
    // Two tests in one: whether the query ran, then whether it found a row. A query that failed
    // therefore falls through and is listed like a missing parent.
    if (found && *found) continue;
    // A tombstone tells a parent deleted here from one that is simply not present.
    auto gone = conn.query_optional(
        "SELECT 1 FROM sync_tombstones WHERE table_name = ?1 AND record_id = ?2", {parent, value},
        [](const sql::Row& r) { return r.get<std::int64_t>(0); });
    missing.push_back(
        fmt::format("{}/{} {}", parent, value,
                    gone && *gone ? "supprimé sur ce poste (ne passera jamais)" : "absent"));
  }
  if (missing.empty()) return "aucun parent manquant";
  std::string out = "parent ";
  for (std::size_t i = 0; i < missing.size(); ++i) out += (i ? ", " : "") + missing[i];
  return out;
}

// The 20 rows that have waited longest, one text each. If the table cannot be read the list is
// empty, and the caller logs its count alone.
std::vector<std::string> backlog_lines(sql::Db& conn) {
  struct B {
    std::string table, id, first_seen, payload;
    std::int64_t attempts = 0;
    std::optional<std::string> error;
  };
  auto rows = conn.query_all(
      "SELECT table_name, record_id, attempts, first_seen_at, last_error, payload_json FROM "
      "sync_pending_rows ORDER BY first_seen_at, table_name, record_id LIMIT 20",
      {}, [](const sql::Row& r) -> Result<B> {
        B b;
        ZV_TRY(b.table, r.get<std::string>(0));
        ZV_TRY(b.id, r.get<std::string>(1));
        ZV_TRY(b.attempts, r.get<std::int64_t>(2));
        ZV_TRY(b.first_seen, r.get<std::string>(3));
        ZV_TRY(b.error, r.get<std::optional<std::string>>(4));
        ZV_TRY(b.payload, r.get<std::string>(5));
        return b;
      });
  std::vector<std::string> out;
  if (!rows) return out;
  // Parents are looked up as the line is written, so it tells what is missing now, not what was
  // missing when the row was parked.
  for (const auto& b : *rows)
    out.push_back(fmt::format("{}/{} : {} ; {} essai(s) depuis {} ; erreur : {}", b.table, b.id,
                              parents_text(conn, b.table, b.payload), b.attempts, b.first_seen,
                              b.error.value_or("")));
  return out;
}

// What was last told about the backlog, kept between pulls so that an unchanged count does not
// fill the log.
struct Reminder {
  std::mutex m;
  // The count and the moment it was told; empty while no backlog has been announced, or once it
  // has cleared.
  std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> last;
};

// Speaks when the count changes, and otherwise at most once an hour. With counts 5, 5, 3, 0 a few
// minutes apart: a warning with details, silence, a new warning, then one line saying that nothing
// waits.
void report_backlog(sql::Db& conn, std::uint64_t remaining) {
  // Lives as long as the process, so after a restart the first non-zero count is told again in
  // full.
  static Reminder r;
  std::lock_guard l(r.m);
  // A steady clock, so that setting the system time neither hastens nor delays the reminder.
  const auto now = std::chrono::steady_clock::now();
  auto warn_all = [&] {
    ZV_WARN(kLog, "[Sync] {} ligne(s) en attente", remaining);
    for (const auto& line : backlog_lines(conn)) ZV_WARN(kLog, "[Sync]   {}", line);
    r.last = std::pair{remaining, now};
  };
  if (!r.last) {
    if (remaining > 0) warn_all();
    return;
  }
  if (remaining == 0) {
    ZV_INFO(kLog, "[Sync] plus aucune ligne en attente");
    // Forgetting the old count makes the next non-zero one a new backlog, announced at once.
    r.last.reset();
  } else if (remaining != r.last->first) {
    warn_all();
  } else if (now - r.last->second >= std::chrono::seconds(3600)) {
    ZV_INFO(kLog, "[Sync] rappel : {} ligne(s) toujours en attente", remaining);
    for (const auto& line : backlog_lines(conn)) ZV_INFO(kLog, "[Sync]   {}", line);
    r.last = std::pair{remaining, now};
  }
}

// One parked version per table and record. The later row_updated_at wins sequence, payload and
// origin together, and a tie goes to the incoming row. An older arrival leaves the parked version
// alone but still counts: attempts goes from 3 to 4 and last_error is replaced. The comparisons
// all read the stored date as it was before the update, since SQLite evaluates every right-hand
// side first.
constexpr const char* kPark =
    "INSERT INTO sync_pending_rows (table_name, record_id, server_seq, row_updated_at, "
    "payload_json, origin_device_id, last_error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON "
    "CONFLICT(table_name, record_id) DO UPDATE SET server_seq = CASE WHEN excluded.row_updated_at "
    ">= sync_pending_rows.row_updated_at THEN excluded.server_seq ELSE "
    "sync_pending_rows.server_seq "
    "END, payload_json = CASE WHEN excluded.row_updated_at >= sync_pending_rows.row_updated_at "
    "THEN "
    "excluded.payload_json ELSE sync_pending_rows.payload_json END, origin_device_id = CASE WHEN "
    "excluded.row_updated_at >= sync_pending_rows.row_updated_at THEN excluded.origin_device_id "
    "ELSE sync_pending_rows.origin_device_id END, row_updated_at = MAX(excluded.row_updated_at, "
    "sync_pending_rows.row_updated_at), attempts = sync_pending_rows.attempts + 1, last_error = "
    "excluded.last_error";

// The record of long writes, begun at the pull's first need. Finished once the transaction
// ended, committed or not: the files that no row names then go.
class LazyLongWriteRecord {
 public:
  explicit LazyLongWriteRecord(catalog::CatalogManager& m) : m_(m) {}
  // Not copyable, nor movable as a result: the callback built in pull_context refers to this very
  // object, and its destructor finishes the record.
  LazyLongWriteRecord(const LazyLongWriteRecord&) = delete;
  LazyLongWriteRecord& operator=(const LazyLongWriteRecord&) = delete;
  // Covers the early returns, where remove_files_left_behind is not reached.
  ~LazyLongWriteRecord() { finish(); }

  // Tries to begin the record once and remembers either outcome, so after a failure later callers
  // get the same error without another attempt. The pointer stays owned by this object.
  Result<catalog::LongWriteRecord*> get() {
    if (!record_ && !no_record_) {
      if (auto begun = catalog::LongWriteRecord::begin(m_.config, std::nullopt))
        record_.emplace(std::move(*begun));
      else
        no_record_ = begun.error();
    }
    if (no_record_) return fail(*no_record_);
    return &*record_;
  }
  // Does nothing if no record was begun. After a normal pull it runs twice, first from
  // remove_files_left_behind and then from the destructor.
  void finish() {
    if (record_) record_->finish(m_);
  }

 private:
  catalog::CatalogManager& m_;
  // At most one of this and no_record_ is set; both empty means that nothing has asked for the
  // record yet.
  std::optional<catalog::LongWriteRecord> record_;
  std::optional<std::string> no_record_;
};

// A pull goes on without the triggers that note this workstation's changes (only told), not
// without the tables of the sync base.
Status prepare_change_tracking(sql::Db& conn) {
  if (auto t = ensure_change_triggers(conn); !t)
    ZV_WARN(kLog, "[Sync] suivi des modifications : {}", t.error());
  return ensure_sync_tables(conn);
}

PullApplyContext pull_context(const catalog::CatalogManager& m, PullOrigin origin,
                              LazyLongWriteRecord& long_write_record) {
  PullApplyContext ctx;
  ctx.root = m.config.root_path;
  ctx.media_path = m.config.media_path;
  ctx.origin = origin;
  // Holds a reference, so the context must not outlive the record. A pull that never calls this
  // begins no record.
  ctx.long_write_record = [&long_write_record] { return long_write_record.get(); };
  return ctx;
}

// Parents before the rows inside them; a refused row is parked in sync_pending_rows. Answers how
// many were.
Result<std::uint64_t> apply_in_order(sql::Db& conn, const std::vector<PulledRow>& rows,
                                     PullApplyContext& ctx, PullApplyResult& result) {
  // Pointers into `rows`, which must stay unchanged until the loop ends.
  std::vector<const PulledRow*> order;
  order.reserve(rows.size());
  for (const auto& r : rows) order.push_back(&r);
  sort_for_apply(order);

  std::uint64_t parked = 0;
  ZV_TRY(catalog::BulkWrite bulk, catalog::BulkWrite::begin(conn, order.size()));
  for (const PulledRow* r : order) {
    RowOutcome o = apply_pulled_row(conn, *r, ctx);
    if (o.kind == RowOutcome::Kind::Applied) {
      ++result.applied;
    } else if (o.kind == RowOutcome::Kind::Skipped) {
      // Skipped is no refusal: the row is counted as kept and is not parked.
      ++result.kept;
    } else {
      ZV_WARN(kLog, "[Sync] ligne {}/{} en attente (refusée : {})", r->table_name, r->record_id,
              o.message);
      if (auto p =
              conn.execute(kPark, {r->table_name, r->record_id, r->server_seq, r->row_updated_at,
                                   r->payload_json, r->origin_device_id, o.message});
          !p)
        ZV_ERROR(kLog, "[Sync] ligne {}/{} refusée ET impossible à garder en attente : {}",
                 r->table_name, r->record_id, p.error());
      // Counts refusals for the log line of report_deferred_rows; the pending figure given to the
      // caller comes from the retry instead.
      ++parked;
    }
  }
  ZV_TRY_VOID(bulk.end());
  return parked;
}

// caught_up adds up over all rounds, while remaining is the count of the last round alone.
struct Retried {
  std::uint64_t caught_up = 0, remaining = 0;
};

// The parked rows, of this pull and earlier ones, tried again as long as a round catches one up:
// it may be the parent another waits for.
Result<Retried> retry_parked_rows(sql::Db& conn, PullApplyContext& ctx) {
  std::uint64_t caught_up = 0, remaining = 0;
  while (true) {
    // Read afresh each round, since the round before deleted the rows it caught up. The pointers
    // in `retry` refer to this round's rows.
    ZV_TRY(auto waiting,
           conn.query_all("SELECT server_seq, table_name, record_id, row_updated_at, payload_json, "
                          "origin_device_id FROM sync_pending_rows",
                          {}, [](const sql::Row& r) -> Result<PulledRow> {
                            PulledRow p;
                            ZV_TRY(p.server_seq, r.get<std::int64_t>(0));
                            ZV_TRY(p.table_name, r.get<std::string>(1));
                            ZV_TRY(p.record_id, r.get<std::string>(2));
                            ZV_TRY(p.row_updated_at, r.get<std::string>(3));
                            ZV_TRY(p.payload_json, r.get<std::string>(4));
                            ZV_TRY(p.origin_device_id, r.get<std::string>(5));
                            return p;
                          }));
    // Starts again at each round, otherwise a row refused twice would count twice. With three rows
    // waiting, a round that lands one leaves 2 and calls for another; if that one lands none, the
    // loop stops at 2.
    remaining = 0;
    if (waiting.empty()) break;
    std::vector<const PulledRow*> retry;
    for (const auto& w : waiting) retry.push_back(&w);
    sort_for_apply(retry);
    bool progress = false;
    for (const PulledRow* r : retry) {
      RowOutcome o = apply_pulled_row(conn, *r, ctx);
      // Only a refusal keeps a row waiting. A skipped row leaves the table and counts as caught
      // up, just like an applied one.
      if (o.kind == RowOutcome::Kind::Refused) {
        (void)conn.execute(
            "UPDATE sync_pending_rows SET attempts = attempts + 1, last_error = ?3 WHERE "
            "table_name = ?1 AND record_id = ?2",
            {r->table_name, r->record_id, o.message});
        ++remaining;
      } else {
        (void)conn.execute("DELETE FROM sync_pending_rows WHERE table_name = ?1 AND record_id = ?2",
                           {r->table_name, r->record_id});
        ZV_INFO(kLog, "[Sync] ligne {}/{} rattrapée", r->table_name, r->record_id);
        ++caught_up;
        progress = true;
      }
    }
    if (!progress) break;
  }
  return Retried{caught_up, remaining};
}

void report_deferred_rows(sql::Db& conn, std::uint64_t parked, const Retried& retried) {
  // Called even when nothing remains, because a zero is what clears the reminder.
  report_backlog(conn, retried.remaining);
  if (parked > 0 || retried.caught_up > 0)
    ZV_INFO(kLog,
            "[Sync] lignes différées : {} mise(s) en attente, {} rattrapée(s), {} restante(s)",
            parked, retried.caught_up, retried.remaining);
}

// Answers the photos whose history was rewritten, in order.
std::vector<std::string> rebuild_edited_histories(sql::Db& conn, const PullApplyContext& ctx,
                                                  std::uint32_t proxy_max_size) {
  std::vector<std::string> rewritten;
  for (const auto& photo : ctx.edited_photo_ids) {
    auto r = rematerialize_history(conn, photo, ctx.root, proxy_max_size);
    // One photo's failure is logged and the others still get their turn. A success holding false
    // means nothing was rewritten, so the photo is left out of the answer.
    if (!r)
      ZV_WARN(kLog, "[Sync] rematérialisation {} : {}", photo, r.error());
    else if (*r)
      rewritten.push_back(photo);
  }
  return rewritten;
}

// The old names of moved files and the files of deleted rows, as the record names them,
// then whatever else the deleted rows' folders hold that no row names.
void remove_files_left_behind(catalog::CatalogManager& m, LazyLongWriteRecord& long_write_record,
                              const PullApplyContext& ctx) {
  // Needs the transaction over: files are judged by the rows that name them, and a rollback could
  // bring back the name of a file already removed.
  long_write_record.finish();
  catalog::remove_unless_named(m, ctx.files_to_remove);
}

// Gives 0 for an empty table, where MAX alone would be NULL. The caller compares two readings: 7
// before and 9 after mean that deletions were recorded during this pull.
Result<std::int64_t> last_tombstone(sql::Db& conn) {
  return conn.query_value<std::int64_t>("SELECT COALESCE(MAX(rowid), 0) FROM sync_tombstones");
}

}  // namespace

// Joins the two maps key by key, the later `at` winning. With A at 10 and B at 20 here, and A at
// 15, B at 12 and C at 5 pulled, the result takes A and C from the pull and keeps the local B.
void merge_pvs_sent_marks(sql::Db& conn, const std::string& photo_id, const json& pulled_row) {
  auto it = pulled_row.find("pvs_sent");
  if (it == pulled_row.end() || !it->is_string()) return;
  const std::string& text = it->get_ref<const std::string&>();
  // Blank text brings no marks; it does not erase those held here.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return;
  auto pulled = vdds_push::decode_pvs_sent(text);
  if (!pulled || pulled->empty()) return;
  auto local_text =
      conn.query_row("SELECT pvs_sent FROM photos WHERE id = ?1", {photo_id},
                     [](const sql::Row& r) { return r.get<std::optional<std::string>>(0); });
  if (!local_text) return;
  const auto local = vdds_push::read_delivery_map(*local_text);
  auto merged = local;
  for (const auto& [key, entry] : *pulled) {
    // Strictly earlier, so on equal times the local entry stays.
    auto m = merged.find(key);
    if (m == merged.end() || m->second.at < entry.at) merged[key] = entry;
  }
  // Nothing new was pulled, so the row is not written.
  if (merged == local) return;
  if (auto r = conn.execute("UPDATE photos SET pvs_sent = ?2 WHERE id = ?1",
                            {photo_id, vdds_push::encode_pvs_sent(merged)});
      !r)
    ZV_WARN(kLog, "[Sync] marque d'envoi au logiciel de gestion non réunie pour {} : {}", photo_id,
            r.error());
}

Result<PullApplyResult> apply_pulled_rows(catalog::CatalogState& state,
                                          const std::vector<PulledRow>& rows,
                                          std::uint32_t proxy_max_size, PullOrigin origin) {
  // Held until the function returns, hence also while histories are rebuilt and files removed
  // after the commit.
  ZV_TRY(auto g, lock_catalog(state));
  catalog::CatalogManager& m = **g;
  sql::Db& conn = m.conn;
  ZV_TRY_VOID(ensure_pending_rows_table(conn));
  ZV_TRY_VOID(ensure_received_rows_table(conn));
  ZV_TRY_VOID(ensure_move_tables(conn));
  // Made before the transaction, to be finished after it.
  LazyLongWriteRecord long_write_record(m);
  // Declared after the record on purpose: locals are destroyed in reverse order, so on an early
  // return the transaction ends before the record is finished.
  ZV_TRY(sql::Transaction tx, conn.transaction(sql::TxKind::Deferred));
  ZV_TRY_VOID(prepare_change_tracking(conn));
  PullApplyContext ctx = pull_context(m, origin, long_write_record);

  PullApplyResult result;
  // Every deletion here writes its tombstone, each new one past the last.
  ZV_TRY(const std::int64_t tombstones_before, last_tombstone(conn));
  ZV_TRY(const std::uint64_t parked, apply_in_order(conn, rows, ctx, result));
  // Comes after the whole batch, so that rows parked by earlier pulls can find the parents that
  // have just arrived.
  ZV_TRY(const Retried retried, retry_parked_rows(conn, ctx));
  report_deferred_rows(conn, parked, retried);
  // The repairs return nothing and log their own failures, so none of them stops the commit. Their
  // order matters: trash gestures are made whole before the deletions, and keep_trash_with_parents
  // comes last to settle the rows as the others leave them.
  merge_duplicates(conn);
  mend_trash_gestures(conn);
  finish_deletions_of_moved_rows(conn, ctx);
  finish_waiting_deletions(conn, ctx);
  keep_trash_with_parents(conn);
  ZV_TRY(const std::int64_t tombstones_after, last_tombstone(conn));
  // A failed commit returns here, before any history is rebuilt.
  ZV_TRY_VOID(tx.commit());

  result.edited_photo_ids = rebuild_edited_histories(conn, ctx, proxy_max_size);
  remove_files_left_behind(m, long_write_record, ctx);
  // A deletion pulled is carried out as the one made here: nothing of its rows stays.
  if (tombstones_after > tombstones_before) catalog::clear_traces_of_deleted_rows(conn);
  // May exceed the size of the batch, since older parked rows count too. Of 10 rows, 7 applied, 1
  // kept and 2 refused; if 3 older ones were waiting and 4 of the 5 are caught up, applied is 11
  // and pending is 1.
  result.applied += retried.caught_up;
  result.pending = retried.remaining;
  return result;
}

}  // namespace zv::receiver
