// The collection of local changes: the rows this workstation has to send.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#include "sync_internal.h"
#include "table_steps.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/catalog/photos/edit_journal.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/core/log.h"
#include "zelvio/core/time.h"
#include "zelvio/practice/vdds_push/delivery_map.h"
#include "zelvio/receiver/projection.h"
#include "zelvio/receiver/sync.h"

namespace zv::receiver {

namespace {

constexpr const char* kLog = "zelvio_lib::receiver::worker";

bool has_hash(const json& row) {
  auto h = row.find("raw_content_hash");
  return h != row.end() && h->is_string() && !h->get_ref<const std::string&>().empty();
}

}  // namespace

bool sends_own_hash(const TableRule& rule, const json& row, const RowBase& base) {
  if (base.changed_at.empty() || !has_hash(row)) return false;
  // A base with its content leaves the filled columns aside: the hash goes when nothing else
  // changed and the server's version has none.
  if (base.content) return !has_hash(*base.content) && !changed_since_base(rule, row, base);
  // A base written by an earlier version knows only a digest: all that changed is the hash.
  const std::string digest = row_digest(row);
  if (digest == base.digest) return false;
  json before = row;
  before["raw_content_hash"] = nullptr;
  return row_digest(before) == base.digest;
}

std::string original_hash(const json& row) {
  return has_hash(row) ? row.at("raw_content_hash").get<std::string>() : std::string();
}

Result<LocalChanges> collect_local_changes(catalog::CatalogState& state,
                                           const std::string& watermark, bool resend) {
  ZV_TRY(auto g, lock_catalog(state));
  sql::Db& conn = (*g)->conn;
  if (auto n = journal_local_edits(conn); !n)
    ZV_WARN(kLog, "[Sync] backfill du journal : {}", n.error());
  else if (*n > 0)
    ZV_INFO(kLog, "[Sync] journal d'editions : {} photo(s) reprises", *n);

  LocalChanges out;
  std::string m = watermark;
  if (auto t = ensure_change_triggers(conn); !t)
    ZV_WARN(kLog, "[Sync] suivi des modifications : {}", t.error());
  ZV_TRY_VOID(ensure_sync_tables(conn));
  for (std::string_view table : replicated_tables()) {
    const TableRule& rule = *table_rule(table);
    ZV_TRY(auto columns, replicated_columns(conn, table));
    if (columns.empty()) continue;
    std::string list;
    for (const auto& c : columns) list += (list.empty() ? "" : ", ") + c;
    ZV_TRY(sql::Stmt st,
           conn.prepare(fmt::format(
               "SELECT {} FROM {} WHERE updated_at > ?1 AND ({}) ORDER BY "
               "updated_at",
               list, table, rule.builtin_stays_here ? "COALESCE(is_builtin, 0) = 0" : "1")));
    ZV_TRY_VOID(st.bind(1, watermark));
    while (true) {
      ZV_TRY(bool has, st.step());
      if (!has) break;
      ZV_TRY(json obj, row_to_json(st.row(), columns));
      auto id = obj.find("id");
      auto at = obj.find("updated_at");
      if (at == obj.end() || !at->is_string() || id == obj.end() || !id->is_string() ||
          id->get_ref<const std::string&>().empty())
        continue;
      const std::string& updated = at->get_ref<const std::string&>();
      if (updated > m) m = updated;
      const std::string record_id = id->get<std::string>();
      // Unchanged since it was last pulled or pushed: whatever moved updated_at (a record opened,
      // files received, a size or hash filled in) stays here.
      const std::optional<RowBase> base = read_row_base(conn, table, record_id);
      std::string digest = row_digest(obj);
      std::string send_at;
      if (base && rule.steps.sends_filled && rule.steps.sends_filled(rule, obj, *base)) {
        // What the program filled in here reaches a server that lacks it just after the base:
        // never over a later edit made elsewhere.
        send_at = second_after(base->changed_at);
      } else if (!changed_since_base(rule, obj, base)) {
        // What was agreed with a server that went back since: it may lack that version.
        if (!resend) continue;
        send_at = base->changed_at.empty() ? updated : base->changed_at;
      } else if (waits_for_newer_version(conn, rule, record_id, obj, base)) {
        // A row taken into the trash with its parent at a pull while a newer version of it
        // waits here: that version decides, once applied.
        continue;
      } else {
        // Sent with the time of its last change of content, which a later consultation or file
        // received here does not move.
        send_at = local_change_time(conn, table, record_id, updated, base);
      }
      PushRow row;
      row.table_name = std::string(table);
      row.record_id = record_id;
      row.row_updated_at = std::move(send_at);
      obj["updated_at"] = row.row_updated_at;
      if (rule.steps.media_hash)
        if (std::string media = rule.steps.media_hash(obj); !media.empty())
          row.media_hash = std::move(media);
      row.payload_json = dump_compact(obj);
      out.digests.push_back(
          {row.table_name, row.record_id, std::move(digest), row.row_updated_at, std::move(obj)});
      out.rows.push_back(std::move(row));
    }
  }
  ZV_TRY(auto tombs,
         conn.query_all("SELECT table_name, record_id, deleted_at FROM sync_tombstones WHERE "
                        "deleted_at > ?1 AND held_at IS NOT deleted_at ORDER BY deleted_at",
                        {watermark}, [](const sql::Row& r) -> Result<PushRow> {
                          ZV_TRY(std::string table, r.get<std::string>(0));
                          ZV_TRY(std::string id, r.get<std::string>(1));
                          ZV_TRY(std::string at, r.get<std::string>(2));
                          PushRow row;
                          row.table_name = "tombstones";
                          row.record_id = table + "/" + id;
                          row.row_updated_at = at;
                          row.payload_json = dump_compact(ordered_json{
                              {"deleted_at", at}, {"record_id", id}, {"table_name", table}});
                          return row;
                        }));
  for (auto& t : tombs) {
    if (t.row_updated_at > m) m = t.row_updated_at;
    out.rows.push_back(std::move(t));
  }
  // A row stamped later in the current second, after this read, must still be collected next
  // time: the watermark stops one second short of now.
  const auto now = wall_now();
  const std::string now_text = format_sqlite_datetime(now);
  if (m > now_text)
    ZV_WARN(kLog,
            "[Sync] repère plafonné à l'heure courante ({}) — un horodatage futur ({}) a été "
            "rencontré (horloge décalée sur un autre poste ?)",
            now_text, m);
  if (m >= now_text) m = format_sqlite_datetime(now - std::chrono::seconds(1));
  out.watermark = std::move(m);
  return out;
}

}  // namespace zv::receiver
