// One pulled row: a deletion, an edit event or an ordinary row, merged with what is held here.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "pull_internal.h"
#include "sync_internal.h"
#include "table_steps.h"
#include "zelvio/catalog/photos/photo_record_ops.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/store/containment.h"
#include "zelvio/catalog/store/held_media.h"
#include "zelvio/catalog/store/long_write_record.h"
#include "zelvio/catalog/store/photo_files.h"
#include "zelvio/core/log.h"
#include "zelvio/core/time.h"
#include "zelvio/receiver/projection.h"
#include "zelvio/receiver/sync.h"

namespace zv::receiver {

namespace {

constexpr const char* kLog = "zelvio_lib::receiver::worker";

using catalog::Containment;

sql::Value json_to_sql(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return sql::Value();
    case json::value_t::boolean:
      return sql::Value(std::int64_t(v.get<bool>() ? 1 : 0));
    case json::value_t::number_integer:
      return sql::Value(v.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return sql::Value(std::int64_t(u));
      return sql::Value(double(u));
    }
    case json::value_t::number_float:
      return sql::Value(v.get<double>());
    case json::value_t::string:
      return sql::Value(v.get<std::string>());
    default:
      return sql::Value(dump_compact(v));
  }
}

// Files a deletion leaves without a row once committed: written down in the record of long
// writes too, so that a kill before their removal leaves none behind.
void note_to_check(const fs::path& p, PullApplyContext& ctx) {
  if (!ctx.long_write_record) return;
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::symlink_status(p, ec).type() == fs::file_type::directory) {
    for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
      if (it->symlink_status(ec).type() == fs::file_type::regular) files.push_back(it->path());
  } else {
    files.push_back(p);
  }
  if (files.empty()) return;
  auto record = ctx.long_write_record();
  if (!record) return;
  if (auto noted = (*record)->will_check(files); !noted)
    ZV_WARN(kLog, "[Sync] fichiers à supprimer non notés ({}) : {}", p.string(), noted.error());
}

void list_deleted_files(sql::Db& conn, const std::string& table, const std::string& id,
                        PullApplyContext& ctx) {
  auto add = [&](const fs::path& p) {
    if (!catalog::is_strictly_inside(ctx.root, p)) return;
    ctx.files_to_remove.push_back(p);
    note_to_check(p, ctx);
  };
  if (auto folder = catalog::folder_of(conn, ctx.media_path, table, id)) {
    add(*folder);
  } else if (files_named_by_columns(table)) {
    using Paths = std::array<std::optional<std::string>, catalog::kPhotoFiles.size()>;
    auto r = conn.query_optional(fmt::format("SELECT {} FROM {} WHERE id = ?1",
                                             fmt::join(catalog::kPhotoFiles, ", "), table),
                                 {id}, [](const sql::Row& row) -> Result<Paths> {
                                   Paths p;
                                   for (std::size_t i = 0; i < p.size(); ++i) {
                                     ZV_TRY(p[i], row.get<std::optional<std::string>>(int(i)));
                                   }
                                   return p;
                                 });
    if (!r || !*r) return;
    const Paths& p = **r;
    auto add_stored = [&](const std::optional<std::string>& s) {
      if (!s || s->empty()) return;
      if (auto path = catalog::resolve_inside_root(ctx.root, *s)) add(*path);
    };
    // The original first: one that another photo names stays.
    if (p[0] && !p[0]->empty()) {
      auto shared = catalog::photos_naming(conn, *p[0], catalog::NamedAs::Original, id);
      if (shared && *shared == 0)
        add_stored(p[0]);
      else if (shared)
        ZV_INFO(kLog, "[Sync] RAW conservé (partagé par {} autre(s) photo(s)) : {}", *shared,
                *p[0]);
    }
    for (std::size_t i = 1; i < p.size(); ++i) add_stored(p[i]);
  }
}

// The content hashes of the photos a deletion of `table`/`id` removes here.
std::vector<std::string> hashes_deleted_with(sql::Db& conn, const std::string& table,
                                             const std::string& id) {
  auto hashes = conn.query_all(catalog::hashes_inside_sql(table), {id},
                               [](const sql::Row& r) { return r.get<std::string>(0); });
  return hashes ? std::move(*hashes) : std::vector<std::string>{};
}

// A picture whose photo a pulled deletion removes may have left the server with it (an erasure
// the server took before another photo of that picture reached it): whoever still holds it asks
// the server again at the next media step, a state request that sends it only if it is gone.
void forget_media_held_by_server(sql::Db& conn, const std::vector<std::string>& hashes) {
  for (const auto& h : hashes) (void)catalog::forget_held_by_server(conn, h);
}

RowOutcome apply_tombstone(sql::Db& conn, const PulledRow& row, PullApplyContext& ctx) {
  const auto slash = row.record_id.find('/');
  if (slash == std::string::npos) return RowOutcome::skipped();
  const std::string table = row.record_id.substr(0, slash);
  const std::string id = row.record_id.substr(slash + 1);
  if (!is_replicated_table(table)) return RowOutcome::skipped();
  note_removed_elsewhere(conn, table, id, row.row_updated_at);
  (void)conn.execute(
      "INSERT OR IGNORE INTO sync_tombstones (table_name, record_id, deleted_at) VALUES (?1, ?2, "
      "?3)",
      {table, id, row.row_updated_at});
  (void)conn.execute("DELETE FROM sync_pending_rows WHERE table_name = ?1 AND record_id = ?2",
                     {table, id});
  // A session emptied by a move elsewhere still holds the moved photos here until their new
  // rows arrive: deleted now, it would take them along. It goes once they have left.
  if (holds_live_rows(conn, table, id)) return RowOutcome::applied();
  // A row moved here may be going with its old patient or session: told at the end of the pull.
  if (moved_out_here(conn, table, id)) return RowOutcome::applied();
  return delete_recorded(conn, table, id, ctx);
}

// "is_builtin" as a non-zero signed 64-bit integer; booleans, reals and larger numbers do not
// count.
bool builtin_flag(const json& obj) {
  auto b = obj.find("is_builtin");
  if (b == obj.end()) return false;
  if (b->is_number_unsigned())
    return b->get<std::uint64_t>() != 0 &&
           b->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max());
  return b->is_number_integer() && b->get<std::int64_t>() != 0;
}

const std::vector<std::string>& replicated_of(sql::Db& conn, const std::string& table,
                                              PullApplyContext& ctx) {
  auto it = ctx.replicated_cache.find(table);
  if (it != ctx.replicated_cache.end()) return it->second;
  auto cols = replicated_columns(conn, table);
  return ctx.replicated_cache.emplace(table, cols ? std::move(*cols) : std::vector<std::string>())
      .first->second;
}

bool has_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The row written as `obj` holds it (every key a column of the table); with `returning`, the
// row as stored afterwards, those columns read by the write itself.
Result<std::optional<json>> write_row(sql::Db& conn, const std::string& table, const json& obj,
                                      const std::vector<std::string>* returning = nullptr) {
  std::string cols, marks, sets;
  sql::Params params;
  int i = 0;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    ++i;
    cols += (i > 1 ? ", " : "") + it.key();
    marks += fmt::format("{}?{}", i > 1 ? ", " : "", i);
    if (it.key() != "id") sets += (sets.empty() ? "" : ", ") + it.key() + " = excluded." + it.key();
    params.push_back(json_to_sql(it.value()));
  }
  std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT(id) DO {}", table,
                                cols, marks, sets.empty() ? "NOTHING" : "UPDATE SET " + sets);
  if (!returning || returning->empty()) {
    ZV_TRY_VOID(conn.execute(sql, params));
    return std::optional<json>();
  }
  sql += " RETURNING " + fmt::format("{}", fmt::join(*returning, ", "));
  return conn.query_optional(sql, params,
                             [&](const sql::Row& r) { return row_to_json(r, *returning); });
}

// Whether the row now lives inside another parent row than before.
bool moved_out(std::string_view table, const json& before, const json& after) {
  const Containment* c = catalog::containment_of(table);
  if (!c) return false;
  const std::string column(c->column);
  return after.contains(column) && before.value(column, json()) != after[column];
}

// What is held here of the row, for the arbiter; none when the row is absent.
Result<std::optional<HereVersion>> here_version(sql::Db& conn, const std::string& table,
                                                const std::string& id, PullApplyContext& ctx) {
  ZV_TRY(auto stored, read_row_object(conn, table, id, replicated_of(conn, table, ctx)));
  if (!stored) return std::optional<HereVersion>();
  HereVersion h;
  h.row = std::move(*stored);
  h.base = read_row_base(conn, table, id);
  const auto at = h.row.find("updated_at");
  const std::string updated = at != h.row.end() && at->is_string() ? at->get<std::string>() : "";
  const auto note = noted_change(conn, table, id);
  h.change_noted = note.has_value();
  h.changed_at = change_time(note, updated, h.base);
  h.derived = derived_columns(conn, table, id, h.row);
  return std::optional<HereVersion>(std::move(h));
}

bool is_held_here(sql::Db& conn, const std::string& table, const std::string& id) {
  auto r = conn.query_optional(fmt::format("SELECT 1 FROM {} WHERE id = ?1", table), {id},
                               [](const sql::Row& row) { return row.get<std::int64_t>(0); });
  return r && *r;
}

// Only the gesture: nothing else of a row on its way out is kept, pushed or agreed.
RowOutcome take_held_gesture(sql::Db& conn, const std::string& table, const std::string& id,
                             const Verdict& v) {
  if (!v.write || !v.row.contains("deleted_at") || !v.row.contains("deleted_root"))
    return RowOutcome::skipped();
  auto w = conn.execute(
      fmt::format("UPDATE {} SET deleted_at = ?2, deleted_root = ?3 WHERE id = ?1", table),
      {id, json_to_sql(v.row["deleted_at"]), json_to_sql(v.row["deleted_root"])});
  if (!w) return RowOutcome::refused(w.error());
  return *w > 0 ? RowOutcome::applied() : RowOutcome::skipped();
}

RowOutcome apply_ordinary(sql::Db& conn, const TableRule& rule, const PulledRow& row,
                          const Result<json>& payload, PullApplyContext& ctx) {
  const std::string& table = row.table_name;
  // A row deleted here stays only while its deletion waits for the rows inside it, which may
  // move into a copy of it: that copy must take the trash gesture pulled meanwhile.
  const bool held = has_tombstone(conn, table, row.record_id);
  if (held && !is_held_here(conn, table, row.record_id)) return RowOutcome::skipped();
  if (held && (!payload || !payload->is_object())) return RowOutcome::skipped();
  if (!payload) return RowOutcome::refused("charge utile illisible : " + payload.error());
  if (!payload->is_object())
    return RowOutcome::refused("charge utile illisible : " + invalid_type(*payload, "a map"));
  json obj = *payload;
  // What this workstation itself sent comes back as it left.
  const bool own_echo = ctx.origin.from_server &&
                        was_sent(conn, table, row.record_id, row_digest(obj), row.row_updated_at);
  const auto& columns = table_columns(conn, table, ctx);
  for (auto it = obj.begin(); it != obj.end();) {
    if (is_local_only_column(table, it.key())) {
      // What describes this workstation's copy is never taken from another.
      it = obj.erase(it);
    } else if (!columns.count(it.key())) {
      if (ctx.noticed_unknown.emplace(table, it.key()).second)
        ZV_INFO(kLog,
                "[Sync] {}.{} : colonne inconnue de ce poste (émetteur plus récent), ignorée — "
                "mettre le poste à jour",
                table, it.key());
      it = obj.erase(it);
    } else {
      ++it;
    }
  }
  if (!obj.contains("id")) return RowOutcome::refused("ligne sans identifiant");
  if (rule.builtin_stays_here && builtin_flag(obj)) return RowOutcome::skipped();

  auto here = here_version(conn, table, row.record_id, ctx);
  if (!here) return RowOutcome::refused(here.error());
  const bool existed = here->has_value();
  const Verdict v =
      arbitrate(rule, *here, PulledVersion{obj, row.row_updated_at, own_echo}, ctx.origin.joining);
  if (held) return take_held_gesture(conn, table, row.record_id, v);
  // What this copy filled in and the server lacks is read again at the next collection.
  const bool fills_pulled =
      rule.steps.fills_pulled &&
      rule.steps.fills_pulled(v.write || !existed ? v.row : (*here)->row, obj);
  const bool reread = v.push_at || fills_pulled;
  const auto& replicated = replicated_of(conn, table, ctx);
  // A base agreed for fewer columns than the row has takes the others as stored.
  const bool base_needs_row = v.rebase && ctx.origin.from_server && obj.size() < replicated.size();
  std::optional<json> stored;
  if (v.write) {
    json written = v.row;
    // A row to push again is marked changed now, so that the next collection reads it; it goes
    // out with the time of its change, not this one.
    if (reread) written["updated_at"] = format_sqlite_datetime(wall_now());
    // A new row is read back by its insert: no trigger after an insert changes the row itself,
    // whereas the touch trigger after an update may.
    auto w = write_row(conn, table, written, base_needs_row && !existed ? &replicated : nullptr);
    if (!w) return RowOutcome::refused(w.error());
    stored = std::move(*w);
  } else if (reread) {
    if (auto w = conn.execute(fmt::format("UPDATE {} SET updated_at = ?1 WHERE id = ?2", table),
                              {format_sqlite_datetime(wall_now()), row.record_id});
        !w)
      return RowOutcome::refused(w.error());
  }
  if (v.write && existed && rule.steps.moved && moved_out(table, (*here)->row, v.row))
    rule.steps.moved(conn, row.record_id, ctx);
  if (v.write && !existed && ctx.origin.from_server && catalog::containment_of(table))
    if (auto n = conn.execute("INSERT OR IGNORE INTO sync_received_rows (table_name, record_id) "
                              "VALUES (?1, ?2)",
                              {table, row.record_id});
        !n)
      return RowOutcome::refused(n.error());
  if (v.rebase && ctx.origin.from_server) {
    // A sender that left columns out agreed on what this row holds for them.
    json agreed = obj;
    if (base_needs_row) {
      if (!stored) {
        auto held = read_row_object(conn, table, row.record_id, replicated);
        if (!held) return RowOutcome::refused(held.error());
        stored = std::move(*held);
      }
      if (stored) {
        agreed = std::move(*stored);
        for (auto it = obj.begin(); it != obj.end(); ++it) agreed[it.key()] = it.value();
      }
    }
    if (auto b = write_row_base(conn, table, row.record_id, agreed, row.row_updated_at); !b)
      return RowOutcome::refused("base de synchronisation non écrite : " + b.error());
  }
  if (v.push_at) {
    if (rule.steps.merge_kept) rule.steps.merge_kept(conn, row.record_id, obj);
    if (auto n = note_change(conn, table, row.record_id, *v.push_at); !n)
      return RowOutcome::refused(n.error());
  }
  if (!existed && rule.steps.arrived) rule.steps.arrived(conn, row.record_id, ctx);
  return v.write ? RowOutcome::applied() : RowOutcome::skipped();
}

}  // namespace

RowOutcome apply_edit_event(sql::Db& conn, const PulledRow& row, const Result<json>& payload,
                            PullApplyContext& ctx) {
  // An event of this workstation's own is skipped only by being here already: a catalogue put
  // back from a backup takes its own later events again.
  if (!payload || !payload->is_object()) {
    ZV_WARN(kLog, "[Sync] evenement illisible {} : {}", row.record_id,
            payload ? invalid_type(*payload, "a map") : payload.error());
    return RowOutcome::skipped();
  }
  const json& o = *payload;
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = o.find(k);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto photo = text("photo_id"), created = text("created_at"), device = text("device_id"),
             kind = text("kind");
  if (!photo || !created || !device || !kind) return RowOutcome::skipped();
  auto n = conn.execute(
      "INSERT OR IGNORE INTO photo_edit_events (id, photo_id, created_at, device_id, kind, "
      "edit_type, parameter_path, parameter_value, target_event_id, updated_at) VALUES (?1, ?2, "
      "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      {row.record_id, *photo, *created, *device, *kind, text("edit_type"), text("parameter_path"),
       text("parameter_value"), text("target_event_id"), text("updated_at").value_or(*created)});
  if (!n) return RowOutcome::refused(n.error());
  if (*n == 0) return RowOutcome::skipped();
  ctx.note_edited(*photo);
  return RowOutcome::applied();
}

void build_history_if_edited(sql::Db& conn, const std::string& photo_id, PullApplyContext& ctx) {
  if (conn.query_value<std::int64_t>("SELECT COUNT(*) FROM photo_edit_events WHERE photo_id = ?1",
                                     {photo_id})
          .value_or(0) > 0)
    ctx.note_edited(photo_id);
}

bool hash_unknown_to_pulled(const json& row, const json& pulled) {
  return has_text(row, "raw_content_hash") && !has_text(pulled, "raw_content_hash");
}

bool files_named_by_columns(std::string_view table) {
  for (const catalog::ContainedTable& t : catalog::kContainedTables)
    if (t.table == table) return t.folder.empty();
  return false;
}

bool has_tombstone(sql::Db& conn, std::string_view table, const std::string& id) {
  auto t = conn.query_optional(
      "SELECT 1 FROM sync_tombstones WHERE table_name = ?1 AND record_id = ?2",
      {std::string(table), id}, [](const sql::Row& r) { return r.get<std::int64_t>(0); });
  return t && *t;
}

bool holds_live_rows(sql::Db& conn, std::string_view table, const std::string& id) {
  for (const Containment& c : catalog::kContainments) {
    if (c.parent != table) continue;
    auto children =
        conn.query_all(fmt::format("SELECT id FROM {} WHERE {} = ?1", c.child, c.column), {id},
                       [](const sql::Row& r) { return r.get<std::string>(0); });
    // When it cannot be told, the deletion waits.
    if (!children) return true;
    for (const auto& child : *children)
      if (!has_tombstone(conn, c.child, child) || holds_live_rows(conn, c.child, child))
        return true;
  }
  return false;
}

Status forget_received(sql::Db& conn, std::string_view table, const std::string& id) {
  ZV_TRY_VOID(
      conn.execute("DELETE FROM sync_received_rows WHERE table_name = ?1 AND record_id = ?2",
                   {std::string(table), id}));
  return {};
}

bool was_received(sql::Db& conn, std::string_view table, const std::string& id) {
  auto r = conn.query_optional(
      "SELECT 1 FROM sync_received_rows WHERE table_name = ?1 AND record_id = ?2",
      {std::string(table), id}, [](const sql::Row& row) { return row.get<std::int64_t>(0); });
  return r && *r;
}

RowOutcome delete_recorded(sql::Db& conn, const std::string& table, const std::string& id,
                           PullApplyContext& ctx) {
  const auto kept_time = conn.query_optional(
      "SELECT deleted_at FROM sync_tombstones WHERE table_name = ?1 AND record_id = ?2",
      {table, id}, [](const sql::Row& r) { return r.get<std::string>(0); });
  const std::size_t listed = ctx.files_to_remove.size();
  list_deleted_files(conn, table, id, ctx);
  const auto hashes = hashes_deleted_with(conn, table, id);
  auto deleted = conn.execute("DELETE FROM " + table + " WHERE id = ?1", {id});
  if (!deleted) {
    ZV_WARN(kLog, "[Sync] suppression {}/{} non appliquée : {}", table, id, deleted.error());
    ctx.files_to_remove.resize(listed);
    return RowOutcome::skipped();
  }
  forget_media_held_by_server(conn, hashes);
  // The delete trigger stamps the tombstone with now; keep the pulled time, and the server
  // holds a deletion of this row: it is not pushed back.
  if (kept_time && *kept_time)
    (void)conn.execute(
        "UPDATE sync_tombstones SET deleted_at = ?3, held_at = ?3 WHERE table_name = ?1 AND "
        "record_id = ?2",
        {table, id, **kept_time});
  return *deleted > 0 ? RowOutcome::applied() : RowOutcome::skipped();
}

const std::set<std::string>& table_columns(sql::Db& conn, const std::string& table,
                                           PullApplyContext& ctx) {
  auto it = ctx.column_cache.find(table);
  if (it != ctx.column_cache.end()) return it->second;
  std::set<std::string> cols;
  if (auto names = conn.query_all("PRAGMA table_info(" + table + ")", {},
                                  [](const sql::Row& r) { return r.get<std::string>(1); }))
    cols.insert(names->begin(), names->end());
  return ctx.column_cache.emplace(table, std::move(cols)).first->second;
}

void take_files_along(sql::Db& conn, const std::string& photo_id, PullApplyContext& ctx) {
  auto record = ctx.long_write_record ? ctx.long_write_record()
                                      : Result<catalog::LongWriteRecord*>(fail("aucun registre"));
  auto old = record ? catalog::place_photo_files_in_own_session(conn, ctx.root, ctx.media_path,
                                                                photo_id, **record)
                    : Result<std::vector<fs::path>>(
                          fail("registre des écritures longues : " + record.error()));
  if (!old) {
    ZV_WARN(kLog, "[Sync] fichiers de la photo déplacée {} laissés en place : {}", photo_id,
            old.error());
    note_moved_files_waiting(conn, photo_id, old.error());
    return;
  }
  note_moved_files_placed(conn, photo_id);
  ctx.files_to_remove.insert(ctx.files_to_remove.end(), old->begin(), old->end());
}

void PullApplyContext::note_edited(const std::string& photo_id) {
  if (std::find(edited_photo_ids.begin(), edited_photo_ids.end(), photo_id) ==
      edited_photo_ids.end())
    edited_photo_ids.push_back(photo_id);
}

RowOutcome apply_pulled_row(sql::Db& conn, const PulledRow& row, PullApplyContext& ctx) {
  if (row.table_name == "tombstones") return apply_tombstone(conn, row, ctx);
  const TableRule* rule = table_rule(row.table_name);
  if (!rule) return RowOutcome::skipped();
  // Read once, for every step the row goes through.
  const Result<json> payload = parse_json(row.payload_json);
  if (rule->steps.apply) return rule->steps.apply(conn, row, payload, ctx);
  return apply_ordinary(conn, *rule, row, payload, ctx);
}

}  // namespace zv::receiver
