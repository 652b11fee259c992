// The application of pulled rows: one row, then a batch in dependency order.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#include "sync_internal.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/catalog/photos/edit_journal.h"
#include "zelvio/catalog/photos/photo_record_ops.h"
#include "zelvio/catalog/store/bulk_write.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/store/containment.h"
#include "zelvio/catalog/store/held_media.h"
#include "zelvio/catalog/store/import_record.h"
#include "zelvio/core/hashing/hashing.h"
#include "zelvio/core/log.h"
#include "zelvio/core/text.h"
#include "zelvio/core/time.h"
#include "zelvio/practice/vdds_push/delivery_map.h"
#include "zelvio/receiver/projection.h"
#include "zelvio/receiver/sync.h"

namespace zv::receiver {

namespace {

constexpr const char* kLog = "zelvio_lib::receiver::worker";

using catalog::Containment;

}  // namespace

// ---- one pulled row ----

namespace {

bool accepted_ordinary(std::string_view table) {
  return table != "photo_edit_events" && is_replicated_table(table);
}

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
  if (!ctx.long_writes) return;
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::symlink_status(p, ec).type() == fs::file_type::directory) {
    for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
      if (it->symlink_status(ec).type() == fs::file_type::regular) files.push_back(it->path());
  } else {
    files.push_back(p);
  }
  if (files.empty()) return;
  auto record = ctx.long_writes();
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
  } else if (table == "photos") {
    using Paths = std::array<std::optional<std::string>, catalog::kPhotoFiles.size()>;
    auto r = conn.query_optional(
        fmt::format("SELECT {} FROM photos WHERE id = ?1", fmt::join(catalog::kPhotoFiles, ", ")),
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
      auto shared = conn.query_value<std::int64_t>(
          "SELECT COUNT(*) FROM photos WHERE raw_path = ?1 AND id <> ?2", {*p[0], id});
      if (shared && *shared == 0)
        add_stored(p[0]);
      else if (shared)
        ZV_INFO(kLog, "[Sync] RAW conservé (partagé par {} autre(s) photo(s)) : {}", *shared,
                *p[0]);
    }
    for (std::size_t i = 1; i < p.size(); ++i) add_stored(p[i]);
  }
}

bool has_tombstone(sql::Db& conn, std::string_view table, const std::string& id) {
  auto t = conn.query_optional(
      "SELECT 1 FROM sync_tombstones WHERE table_name = ?1 AND record_id = ?2",
      {std::string(table), id}, [](const sql::Row& r) { return r.get<std::int64_t>(0); });
  return t && *t;
}

// Whether a row inside this one (at any depth) is named by no deletion known here: it may be
// leaving (moved elsewhere, its new version later in the pull) or be new here.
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

// Deletes a row whose deletion is recorded, its files listed for removal after the commit.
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

RowOutcome apply_tombstone(sql::Db& conn, const PulledRow& row, PullApplyContext& ctx) {
  const auto slash = row.record_id.find('/');
  if (slash == std::string::npos) return RowOutcome::skipped();
  const std::string table = row.record_id.substr(0, slash);
  const std::string id = row.record_id.substr(slash + 1);
  if (!is_replicated_table(table)) return RowOutcome::skipped();
  (void)conn.execute(
      "INSERT OR IGNORE INTO sync_tombstones (table_name, record_id, deleted_at) VALUES (?1, ?2, "
      "?3)",
      {table, id, row.row_updated_at});
  (void)conn.execute("DELETE FROM sync_pending_rows WHERE table_name = ?1 AND record_id = ?2",
                     {table, id});
  // A session emptied by a move elsewhere still holds the moved photos here until their new
  // rows arrive: deleted now, it would take them along. It goes once they have left.
  if (holds_live_rows(conn, table, id)) return RowOutcome::applied();
  return delete_recorded(conn, table, id, ctx);
}

RowOutcome apply_edit_event(sql::Db& conn, const PulledRow& row, PullApplyContext& ctx) {
  if (row.origin_device_id == ctx.device_id) return RowOutcome::skipped();
  auto parsed = parse_json(row.payload_json);
  if (!parsed || !parsed->is_object()) {
    ZV_WARN(kLog, "[Sync] evenement illisible {} : {}", row.record_id,
            parsed ? invalid_type(*parsed, "a map") : parsed.error());
    return RowOutcome::skipped();
  }
  const json& o = *parsed;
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

// A photo moved elsewhere has its files placed in its new session's folders; the old names go
// after the commit. Files that cannot be placed stay where they are, named by the row, until a
// later sync places them.
void take_files_along(sql::Db& conn, const std::string& photo_id, PullApplyContext& ctx) {
  auto record =
      ctx.long_writes ? ctx.long_writes() : Result<catalog::ImportRecord*>(fail("aucun registre"));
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

RowOutcome apply_ordinary(sql::Db& conn, const PulledRow& row, PullApplyContext& ctx) {
  const std::string& table = row.table_name;
  const TableRule& rule = *table_rule(table);
  if (auto t = conn.query_optional(
          "SELECT 1 FROM sync_tombstones WHERE table_name = ?1 AND record_id = ?2",
          {table, row.record_id}, [](const sql::Row& r) { return r.get<std::int64_t>(0); });
      t && *t)
    return RowOutcome::skipped();
  auto parsed = parse_json(row.payload_json);
  if (!parsed) return RowOutcome::refused("charge utile illisible : " + parsed.error());
  if (!parsed->is_object())
    return RowOutcome::refused("charge utile illisible : " + invalid_type(*parsed, "a map"));
  json obj = std::move(*parsed);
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
  // A RAW hash known here and not at the server is read again at the next collection.
  const bool hash_to_send =
      table == "photos" &&
      has_text(v.write || !existed ? v.row : (*here)->row, "raw_content_hash") &&
      !has_text(obj, "raw_content_hash");
  const bool reread = v.push_at || hash_to_send;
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
  if (v.write && existed && table == "photos" && moved_out(table, (*here)->row, v.row))
    take_files_along(conn, row.record_id, ctx);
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
    if (table == "photos") merge_pvs_sent_marks(conn, row);
    if (auto n = note_change(conn, table, row.record_id, *v.push_at); !n)
      return RowOutcome::refused(n.error());
  }
  // A photo that arrives after its events: its history is built now, not at its next event.
  if (table == "photos" && !existed &&
      conn.query_value<std::int64_t>("SELECT COUNT(*) FROM photo_edit_events WHERE photo_id = ?1",
                                     {row.record_id})
              .value_or(0) > 0)
    ctx.note_edited(row.record_id);
  return v.write ? RowOutcome::applied() : RowOutcome::skipped();
}

// A row this pull moved in or out of the trash by itself (`written`: what it wrote) goes out as
// this workstation's change: no earlier than `floor`, and later than what it last agreed for the
// row. What it wrote is no edit made here: a pulled version that changed it wins.
Status mark_to_push(sql::Db& conn, const std::string& table, const std::string& id,
                    const std::string& updated_at, const std::string& floor, const json& written) {
  ZV_TRY_VOID(note_derived(conn, table, id, written));
  const auto base = read_row_base(conn, table, id);
  std::string at = std::max(floor, local_change_time(conn, table, id, updated_at, base));
  if (base && !base->changed_at.empty()) at = std::max(at, second_after(base->changed_at));
  ZV_TRY_VOID(conn.execute(fmt::format("UPDATE {} SET updated_at = ?2 WHERE id = ?1", table),
                           {id, format_sqlite_datetime(wall_now())}));
  return note_change(conn, table, id, at);
}

struct TrashMove {
  std::string id, deleted_at, root, updated_at;
};

// The trash gesture's columns as a repair writes them; empty texts as NULL (out of the trash).
json gesture_columns(const std::string& deleted_at, const std::string& root) {
  auto text = [](const std::string& t) { return t.empty() ? json(nullptr) : json(t); };
  return json{{"deleted_at", text(deleted_at)}, {"deleted_root", text(root)}};
}

Result<TrashMove> read_trash_move(const sql::Row& r) {
  TrashMove m;
  ZV_TRY(m.id, r.get<std::string>(0));
  ZV_TRY(auto at, r.get<std::optional<std::string>>(1));
  ZV_TRY(auto root, r.get<std::optional<std::string>>(2));
  ZV_TRY(m.updated_at, r.get<std::string>(3));
  m.deleted_at = at.value_or("");
  m.root = root.value_or("");
  return m;
}

// A live session under a trashed patient, a live photo under a trashed session (an edit or an
// import made elsewhere before the trashing was seen) goes into the trash with its parent's
// gesture: listed, restored and purged with it. Every workstation draws the same rows.
Result<std::int64_t> trash_with_trashed_parents(sql::Db& conn) {
  std::int64_t moved = 0;
  for (const Containment& link : catalog::kContainments) {
    ZV_TRY(auto children,
           // Read from the trashed parents (few: every gesture names its root), not from every live
           // child.
           conn.query_all(fmt::format("SELECT c.id, p.deleted_at, COALESCE(p.deleted_root, p.id), "
                                      "c.updated_at FROM {} p CROSS JOIN {} c ON c.{} = p.id WHERE "
                                      "p.deleted_root IS NOT NULL AND p.deleted_at IS NOT NULL "
                                      "AND c.deleted_at IS NULL",
                                      link.parent, link.child, link.column),
                          {}, read_trash_move));
    for (const TrashMove& c : children) {
      ZV_TRY_VOID(conn.execute(
          fmt::format("UPDATE {} SET deleted_at = ?2, deleted_root = ?3 WHERE id = ?1", link.child),
          {c.id, c.deleted_at, c.root}));
      ZV_TRY_VOID(mark_to_push(conn, std::string(link.child), c.id, c.updated_at, c.deleted_at,
                               gesture_columns(c.deleted_at, c.root)));
      ++moved;
    }
  }
  return moved;
}

// The tables whose rows go to the trash together, innermost first.
std::vector<std::string_view> trash_tables() {
  std::vector<std::string_view> out;
  auto add = [&](std::string_view t) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  };
  const auto& links = catalog::kContainments;
  for (auto it = links.rbegin(); it != links.rend(); ++it) {
    add(it->child);
    add(it->parent);
  }
  return out;
}

Status take_out_of_trash(sql::Db& conn, std::string_view table, const TrashMove& r) {
  ZV_TRY_VOID(conn.execute(
      fmt::format("UPDATE {} SET deleted_at = NULL, deleted_root = NULL WHERE id = ?1", table),
      {r.id}));
  return mark_to_push(conn, std::string(table), r.id, r.updated_at, r.deleted_at,
                      gesture_columns("", ""));
}

// A patient, session or photo that is live again (restored elsewhere) brings back what was
// trashed with it: nothing stays in the trash under a live root, where no list would show it.
Result<std::int64_t> revive_trashed_with_live_roots(sql::Db& conn) {
  std::int64_t revived = 0;
  const auto tables = trash_tables();
  std::string live_root;
  for (std::string_view t : tables)
    live_root += fmt::format(
        "{}EXISTS (SELECT 1 FROM {} r WHERE r.id = t.deleted_root AND "
        "r.deleted_at IS NULL)",
        live_root.empty() ? "" : " OR ", t);
  for (std::string_view table : tables) {
    ZV_TRY(auto rows,
           conn.query_all(
               // Read from the trashed rows (few), each root looked up by its id.
               fmt::format("SELECT t.id, t.deleted_at, t.deleted_root, t.updated_at FROM {} t "
                           "WHERE t.deleted_root IS NOT NULL AND t.deleted_at IS NOT NULL AND ({})",
                           table, live_root),
               {}, read_trash_move));
    for (const TrashMove& r : rows) {
      ZV_TRY_VOID(take_out_of_trash(conn, table, r));
      ++revived;
    }
  }
  return revived;
}

// A row trashed with a root it no longer lives in (moved elsewhere while its old session was
// trashed) would be shown by no list and purged with a root it has left: it comes back.
Result<std::int64_t> revive_moved_out_of_their_root(sql::Db& conn) {
  std::int64_t revived = 0;
  for (const Containment& link : catalog::kContainments) {
    // The ids of the row's parent, grandparent and so on.
    std::string outer = fmt::format("t.{}", link.column), roots = outer;
    for (const Containment* up = catalog::containment_of(link.parent); up;
         up = catalog::containment_of(up->parent)) {
      outer = fmt::format("(SELECT {} FROM {} WHERE id = {})", up->column, up->child, outer);
      roots += ", COALESCE(" + outer + ", '')";
    }
    ZV_TRY(auto rows,
           conn.query_all(fmt::format("SELECT t.id, t.deleted_at, t.deleted_root, t.updated_at "
                                      "FROM {} t WHERE t.deleted_root IS NOT NULL AND t.deleted_at "
                                      "IS NOT NULL AND t.deleted_root <> t.id AND t.deleted_root "
                                      "NOT IN ({})",
                                      link.child, roots),
                          {}, read_trash_move));
    for (const TrashMove& r : rows) {
      ZV_TRY_VOID(take_out_of_trash(conn, link.child, r));
      ++revived;
    }
  }
  return revived;
}

// A trash gesture mixed with a restore column by column (by an older version, or so arrived)
// leaves a row in the trash under no root, which no list shows, or live under a root: made whole.
// A row trashed under no root joins its parent's gesture when that parent is in the trash, and is
// its own root otherwise; a live one loses its root.
Result<std::int64_t> repair_mixed_gestures(sql::Db& conn) {
  std::int64_t repaired = 0;
  auto tables = trash_tables();
  // Outer tables first: a photo joins its session's gesture once that one is whole.
  std::reverse(tables.begin(), tables.end());
  for (std::string_view table : tables) {
    ZV_TRY(auto live, conn.query_all(fmt::format("SELECT id, deleted_at, deleted_root, updated_at "
                                                 "FROM {} WHERE deleted_at IS NULL AND "
                                                 "deleted_root IS NOT NULL",
                                                 table),
                                     {}, read_trash_move));
    for (const TrashMove& r : live) {
      ZV_TRY_VOID(conn.execute(
          fmt::format("UPDATE {} SET deleted_root = NULL WHERE id = ?1", table), {r.id}));
      ZV_TRY_VOID(
          mark_to_push(conn, std::string(table), r.id, r.updated_at, "", gesture_columns("", "")));
      ++repaired;
    }
    const Containment* link = catalog::containment_of(table);
    const std::string parent =
        link ? fmt::format(
                   " LEFT JOIN {} p ON p.id = t.{} AND p.deleted_at IS NOT NULL AND "
                   "p.deleted_root IS NOT NULL",
                   link->parent, link->column)
             : std::string();
    ZV_TRY(auto rootless,
           conn.query_all(
               fmt::format("SELECT t.id, {}, t.updated_at FROM {} t{} WHERE t.deleted_at IS NOT "
                           "NULL AND t.deleted_root IS NULL",
                           link ? "COALESCE(p.deleted_at, t.deleted_at), COALESCE(p.deleted_root, "
                                  "t.id)"
                                : "t.deleted_at, t.id",
                           table, parent),
               {}, read_trash_move));
    for (const TrashMove& r : rootless) {
      ZV_TRY_VOID(conn.execute(
          fmt::format("UPDATE {} SET deleted_at = ?2, deleted_root = ?3 WHERE id = ?1", table),
          {r.id, r.deleted_at, r.root}));
      ZV_TRY_VOID(mark_to_push(conn, std::string(table), r.id, r.updated_at, r.deleted_at,
                               gesture_columns(r.deleted_at, r.root)));
      ++repaired;
    }
  }
  return repaired;
}

// The id a session's remaining photos move to when its pulled deletion cannot wait any longer:
// drawn from the session's id, so that every workstation holding such photos makes the same.
std::string rehomed_id(const std::string& id) {
  hashing::Sha256 h;
  h.update("zelvio-session-rehomed:");
  h.update(id);
  const std::string x = h.finalize_hex();
  return x.substr(0, 8) + "-" + x.substr(8, 4) + "-" + x.substr(12, 4) + "-" + x.substr(16, 4) +
         "-" + x.substr(20, 12);
}

// Rows new here, or kept by an edit, inside a row deleted elsewhere (an import into the session
// another workstation emptied by a move or purged) move into a copy of it under a new id, which
// goes out as this workstation's new row.
Status rehome_live_rows(sql::Db& conn, const Containment& link, const std::string& id,
                        PullApplyContext& ctx) {
  const std::string copy = rehomed_id(id);
  const auto& columns = table_columns(conn, std::string(link.parent), ctx);
  std::string names, values;
  for (const auto& c : columns) {
    if (c == "id" || c == "updated_at") continue;
    names += ", " + c;
    values += c == "deleted_root" ? ", CASE WHEN deleted_root = ?2 THEN ?1 ELSE deleted_root END"
                                  : ", " + c;
  }
  const std::string now = format_sqlite_datetime(wall_now());
  ZV_TRY_VOID(conn.execute(
      fmt::format("INSERT INTO {0} (id, updated_at{1}) SELECT ?1, ?3{2} FROM {0} WHERE id = ?2 "
                  "ON CONFLICT(id) DO NOTHING",
                  link.parent, names, values),
      {copy, id, now}));
  ZV_TRY(auto moved,
         conn.query_all(fmt::format("SELECT c.id FROM {0} c WHERE c.{1} = ?1 AND NOT EXISTS "
                                    "(SELECT 1 FROM sync_tombstones t WHERE t.table_name = '{0}' "
                                    "AND t.record_id = c.id)",
                                    link.child, link.column),
                        {id}, [](const sql::Row& r) { return r.get<std::string>(0); }));
  for (const auto& child : moved) {
    ZV_TRY(auto root,
           conn.query_row(
               fmt::format("UPDATE {} SET {} = ?2, deleted_root = CASE WHEN deleted_root = ?3 THEN "
                           "?2 ELSE deleted_root END, updated_at = ?4 WHERE id = ?1 RETURNING "
                           "deleted_root",
                           link.child, link.column),
               {child, copy, id, now},
               [](const sql::Row& r) { return r.get<std::optional<std::string>>(0); }));
    json written{{std::string(link.column), copy}};
    // Trashed with the session, it is trashed with its copy.
    if (root == copy) written["deleted_root"] = copy;
    ZV_TRY_VOID(note_derived(conn, link.child, child, written));
    if (link.child == "photos") take_files_along(conn, child, ctx);
  }
  ZV_INFO(kLog, "[Sync] {}/{} supprimé ailleurs : {} ligne(s) gardée(s) ici dans {}/{}",
          link.parent, id, moved.size(), link.parent, copy);
  return {};
}

// The rows of `table` whose deletion is recorded while they are still here.
std::string held_rows_query(std::string_view table, std::string_view what) {
  return fmt::format(
      "SELECT {1} FROM {0} r JOIN sync_tombstones t ON t.table_name = '{0}' AND t.record_id = r.id",
      table, what);
}

// Deletions that waited for the rows inside them: done once those rows left. At the end of a
// pull, what still lives inside a session moves into its copy; what still lives inside a
// patient goes with it, as before.
Status finish_held_deletions(sql::Db& conn, PullApplyContext& ctx) {
  const auto& links = catalog::kContainments;
  for (auto it = links.rbegin(); it != links.rend(); ++it) {
    const std::string parent(it->parent);
    ZV_TRY(auto held, conn.query_all(held_rows_query(parent, "r.id"), {},
                                     [](const sql::Row& r) { return r.get<std::string>(0); }));
    for (const auto& id : held) {
      if (holds_live_rows(conn, parent, id)) {
        // Rows moved elsewhere may still come in a later page.
        if (!ctx.origin.last_page) continue;
        // A copy needs a live row to lie in: a patient has none.
        if (!catalog::containment_of(parent)) {
          ZV_WARN(kLog, "[Sync] {}/{} supprimé ailleurs avec des lignes nouvelles ici", parent, id);
        } else {
          ZV_TRY_VOID(rehome_live_rows(conn, *it, id, ctx));
        }
      }
      (void)delete_recorded(conn, parent, id, ctx);
    }
  }
  return {};
}

}  // namespace

std::uint64_t count_waiting_deletions(catalog::CatalogState& state) {
  auto g = lock_catalog(state);
  if (!g) return 0;
  std::uint64_t n = 0;
  for (const Containment& c : catalog::kContainments)
    if (auto k = (**g)->conn.query_value<std::int64_t>(held_rows_query(c.parent, "COUNT(*)"));
        k && *k > 0)
      n += std::uint64_t(*k);
  return n;
}

void PullApplyContext::note_edited(const std::string& photo_id) {
  if (std::find(edited_photo_ids.begin(), edited_photo_ids.end(), photo_id) ==
      edited_photo_ids.end())
    edited_photo_ids.push_back(photo_id);
}

RowOutcome apply_pulled_row(sql::Db& conn, const PulledRow& row, PullApplyContext& ctx) {
  if (row.table_name == "tombstones") return apply_tombstone(conn, row, ctx);
  if (row.table_name == "photo_edit_events") return apply_edit_event(conn, row, ctx);
  if (accepted_ordinary(row.table_name)) return apply_ordinary(conn, row, ctx);
  return RowOutcome::skipped();
}

void merge_pvs_sent_marks(sql::Db& conn, const PulledRow& row) {
  auto parsed = parse_json(row.payload_json);
  if (!parsed || !parsed->is_object()) return;
  auto it = parsed->find("pvs_sent");
  if (it == parsed->end() || !it->is_string()) return;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return;
  auto pulled = vdds_push::decode_pvs_sent(text);
  if (!pulled || pulled->empty()) return;
  auto local_text =
      conn.query_row("SELECT pvs_sent FROM photos WHERE id = ?1", {row.record_id},
                     [](const sql::Row& r) { return r.get<std::optional<std::string>>(0); });
  if (!local_text) return;
  const auto local = vdds_push::read_delivery_map(*local_text);
  auto merged = local;
  for (const auto& [key, entry] : *pulled) {
    auto m = merged.find(key);
    if (m == merged.end() || m->second.at < entry.at) merged[key] = entry;
  }
  if (merged == local) return;
  if (auto r = conn.execute("UPDATE photos SET pvs_sent = ?2 WHERE id = ?1",
                            {row.record_id, vdds_push::encode_pvs_sent(merged)});
      !r)
    ZV_WARN(kLog, "[Sync] marque d'envoi au logiciel de gestion non réunie pour {} : {}",
            row.record_id, r.error());
}

// ---- a batch of pulled rows ----

namespace {

void sort_for_apply(std::vector<const PulledRow*>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const PulledRow* a, const PulledRow* b) {
    const int ra = apply_rank(a->table_name), rb = apply_rank(b->table_name);
    if (ra != rb) return ra < rb;
    return a->server_seq < b->server_seq;
  });
}

std::string parents_text(sql::Db& conn, const std::string& table, const std::string& payload) {
  auto parsed = parse_json(payload);
  const json obj = parsed && parsed->is_object() ? *parsed : json::object();
  std::vector<std::string> missing;
  const TableRule* rule = table_rule(table);
  for (const ParentLink& link : rule ? rule->parents : std::span<const ParentLink>()) {
    const std::string column(link.column), parent(link.table);
    auto it = obj.find(column);
    if (it == obj.end() || !it->is_string()) continue;
    const std::string value(trim_ascii(it->get<std::string>()));
    if (value.empty()) continue;
    auto found = conn.query_optional("SELECT 1 FROM " + parent + " WHERE id = ?1", {value},
                                     [](const sql::Row& r) { return r.get<std::int64_t>(0); });
    if (found && *found) continue;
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
  for (const auto& b : *rows)
    out.push_back(fmt::format("{}/{} : {} ; {} essai(s) depuis {} ; erreur : {}", b.table, b.id,
                              parents_text(conn, b.table, b.payload), b.attempts, b.first_seen,
                              b.error.value_or("")));
  return out;
}

struct Reminder {
  std::mutex m;
  std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> last;
};

void report_backlog(sql::Db& conn, std::uint64_t remaining) {
  static Reminder r;
  std::lock_guard l(r.m);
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
    r.last.reset();
  } else if (remaining != r.last->first) {
    warn_all();
  } else if (now - r.last->second >= std::chrono::seconds(3600)) {
    ZV_INFO(kLog, "[Sync] rappel : {} ligne(s) toujours en attente", remaining);
    for (const auto& line : backlog_lines(conn)) ZV_INFO(kLog, "[Sync]   {}", line);
    r.last = std::pair{remaining, now};
  }
}

// The rows naming `dropped` name `keep` instead, in every column a rule links to `table`.
Status repoint_links(sql::Db& conn, std::string_view table, const std::string& keep,
                     const std::string& dropped) {
  for (const auto& [child, link] : links_to(table)) {
    // A link may name a column older catalogues lack.
    ZV_TRY(std::int64_t has, conn.query_value<std::int64_t>(
                                 "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2",
                                 {std::string(child), std::string(link.column)}));
    if (has == 0) continue;
    ZV_TRY_VOID(
        conn.execute(fmt::format("UPDATE {0} SET {1} = ?1 WHERE {1} = ?2", child, link.column),
                     {keep, dropped}));
  }
  return {};
}

Status merge_duplicate_labels(sql::Db& conn) {
  ZV_TRY(auto texts, conn.query_all("SELECT label_text FROM custom_labels WHERE deleted_at IS "
                                    "NULL GROUP BY label_text HAVING COUNT(*) > 1",
                                    {}, [](const sql::Row& r) { return r.get<std::string>(0); }));
  std::int64_t merged = 0;
  for (const auto& t : texts) {
    ZV_TRY(auto ids, conn.query_all("SELECT id FROM custom_labels WHERE label_text = ?1 AND "
                                    "deleted_at IS NULL ORDER BY id",
                                    {t}, [](const sql::Row& r) { return r.get<std::string>(0); }));
    for (std::size_t i = 1; i < ids.size(); ++i) {
      ZV_TRY_VOID(repoint_links(conn, "custom_labels", ids[0], ids[i]));
      ZV_TRY(std::int64_t n,
             conn.execute("UPDATE custom_labels SET deleted_at = datetime('now') WHERE id = ?1",
                          {ids[i]}));
      merged += n;
    }
  }
  if (merged > 0)
    ZV_INFO(kLog, "[Sync] {} libellé(s) en double rattaché(s) au libellé conservé", merged);
  return {};
}

Status merge_duplicate_specialities(sql::Db& conn) {
  struct S {
    std::string id, label;
    std::int64_t archived = 0;
  };
  ZV_TRY(auto rows, conn.query_all("SELECT id, label, is_archived FROM specialities WHERE "
                                   "deleted_at IS NULL ORDER BY id",
                                   {}, [](const sql::Row& r) -> Result<S> {
                                     S s;
                                     ZV_TRY(s.id, r.get<std::string>(0));
                                     ZV_TRY(s.label, r.get<std::string>(1));
                                     ZV_TRY(s.archived, r.get<std::int64_t>(2));
                                     return s;
                                   }));
  std::map<std::string, std::vector<const S*>> groups;
  for (const auto& s : rows) groups[catalog::fold_name(s.label)].push_back(&s);
  std::int64_t merged = 0;
  for (const auto& [folded, members] : groups) {
    if (members.size() < 2) continue;
    const std::string& keep = members.front()->id;
    bool any_active = false;
    for (const S* s : members) any_active = any_active || s->archived == 0;
    for (std::size_t i = 1; i < members.size(); ++i) {
      const std::string& d = members[i]->id;
      ZV_TRY_VOID(repoint_links(conn, "specialities", keep, d));
      ZV_TRY(
          std::int64_t n,
          conn.execute("UPDATE specialities SET deleted_at = datetime('now') WHERE id = ?1", {d}));
      merged += n;
    }
    if (any_active)
      ZV_TRY_VOID(conn.execute(
          "UPDATE specialities SET is_archived = 0 WHERE id = ?1 AND is_archived <> 0", {keep}));
  }
  if (merged > 0)
    ZV_INFO(kLog, "[Sync] {} spécialité(s) en double rattachée(s) à la spécialité conservée",
            merged);
  return {};
}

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

}  // namespace

Result<PullApplyResult> apply_pulled_rows(catalog::CatalogState& state,
                                          const std::vector<PulledRow>& rows,
                                          std::uint32_t proxy_max_size, PullOrigin origin) {
  ZV_TRY(auto g, lock_catalog(state));
  catalog::CatalogManager& m = **g;
  sql::Db& conn = m.conn;
  ZV_TRY_VOID(conn.exec(
      "CREATE TABLE IF NOT EXISTS sync_pending_rows (table_name TEXT NOT NULL, record_id TEXT NOT "
      "NULL, server_seq INTEGER NOT NULL, row_updated_at TEXT NOT NULL, payload_json TEXT NOT "
      "NULL, origin_device_id TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 1, first_seen_at "
      "TEXT NOT NULL DEFAULT (datetime('now')), last_error TEXT, PRIMARY KEY (table_name, "
      "record_id))"));
  // Finished once the transaction ended, committed or not: the files that no row names then go.
  std::optional<catalog::ImportRecord> long_writes;
  struct FinishLongWrites {
    std::optional<catalog::ImportRecord>& record;
    catalog::CatalogManager& m;
    ~FinishLongWrites() {
      if (record) record->finish(m);
    }
  } finish_long_writes{long_writes, m};
  ZV_TRY(sql::Transaction tx, conn.transaction(sql::TxKind::Deferred));

  if (auto t = ensure_change_triggers(conn); !t)
    ZV_WARN(kLog, "[Sync] suivi des modifications : {}", t.error());
  ZV_TRY_VOID(ensure_sync_tables(conn));

  PullApplyContext ctx;
  ctx.root = m.config.root_path;
  ctx.media_path = m.config.media_path;
  ctx.device_id = catalog::edit_journal_device_id();
  ctx.origin = origin;
  std::optional<std::string> no_record;
  ctx.long_writes = [&]() -> Result<catalog::ImportRecord*> {
    if (!long_writes && !no_record) {
      if (auto begun = catalog::ImportRecord::begin(m.config, std::nullopt))
        long_writes.emplace(std::move(*begun));
      else
        no_record = begun.error();
    }
    if (no_record) return fail(*no_record);
    return &*long_writes;
  };

  std::vector<const PulledRow*> order;
  order.reserve(rows.size());
  for (const auto& r : rows) order.push_back(&r);
  sort_for_apply(order);

  PullApplyResult result;
  std::uint64_t parked = 0, caught_up = 0, remaining = 0;
  ZV_TRY(catalog::BulkWrite bulk, catalog::BulkWrite::begin(conn, order.size()));
  for (const PulledRow* r : order) {
    RowOutcome o = apply_pulled_row(conn, *r, ctx);
    if (o.kind == RowOutcome::Kind::Applied) {
      ++result.applied;
    } else if (o.kind == RowOutcome::Kind::Skipped) {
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
      ++parked;
    }
  }
  ZV_TRY_VOID(bulk.end());

  while (true) {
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
    remaining = 0;
    if (waiting.empty()) break;
    std::vector<const PulledRow*> retry;
    for (const auto& w : waiting) retry.push_back(&w);
    sort_for_apply(retry);
    bool progress = false;
    for (const PulledRow* r : retry) {
      RowOutcome o = apply_pulled_row(conn, *r, ctx);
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
  report_backlog(conn, remaining);
  if (parked > 0 || caught_up > 0)
    ZV_INFO(kLog,
            "[Sync] lignes différées : {} mise(s) en attente, {} rattrapée(s), {} restante(s)",
            parked, caught_up, remaining);
  if (auto r = merge_duplicate_labels(conn); !r)
    ZV_WARN(kLog, "[Sync] fusion des libellés en double : {}", r.error());
  if (auto r = merge_duplicate_specialities(conn); !r)
    ZV_WARN(kLog, "[Sync] fusion des spécialités en double : {}", r.error());
  if (auto r = repair_mixed_gestures(conn); !r)
    ZV_WARN(kLog, "[Sync] lignes à moitié à la corbeille : {}", r.error());
  else if (*r > 0)
    ZV_INFO(kLog, "[Sync] {} ligne(s) à moitié à la corbeille réparée(s)", *r);
  if (auto r = revive_moved_out_of_their_root(conn); !r)
    ZV_WARN(kLog, "[Sync] lignes déplacées hors de leur fiche à la corbeille : {}", r.error());
  else if (*r > 0)
    ZV_INFO(kLog, "[Sync] {} ligne(s) déplacée(s) ailleurs sortie(s) de la corbeille", *r);
  if (auto r = finish_held_deletions(conn, ctx); !r)
    ZV_WARN(kLog, "[Sync] suppressions en attente de leurs lignes : {}", r.error());
  // Rows brought back with their root may lie under a parent still in the trash: they go back
  // with that parent's gesture.
  for (int pass = 0; pass < 2; ++pass) {
    if (auto r = trash_with_trashed_parents(conn); !r)
      ZV_WARN(kLog, "[Sync] lignes vivantes sous une fiche à la corbeille : {}", r.error());
    else if (*r > 0)
      ZV_INFO(kLog, "[Sync] {} ligne(s) mise(s) à la corbeille avec leur fiche", *r);
    if (pass == 1) break;
    if (auto r = revive_trashed_with_live_roots(conn); !r)
      ZV_WARN(kLog, "[Sync] corbeille sous une fiche revenue : {}", r.error());
    else if (*r > 0)
      ZV_INFO(kLog, "[Sync] {} ligne(s) sortie(s) de la corbeille avec leur fiche revenue", *r);
  }
  ZV_TRY_VOID(tx.commit());

  for (const auto& photo : ctx.edited_photo_ids) {
    auto r = rematerialize_history(conn, photo, ctx.root, proxy_max_size);
    if (!r)
      ZV_WARN(kLog, "[Sync] rematérialisation {} : {}", photo, r.error());
    else if (*r)
      result.edited_photo_ids.push_back(photo);
  }
  // The old names of moved files and the files of deleted rows, as the record names them,
  // then whatever else the deleted rows' folders hold that no row names.
  if (long_writes) long_writes->finish(m);
  catalog::remove_unless_named(m, ctx.files_to_remove);
  result.applied += caught_up;
  result.pending = remaining;
  return result;
}

}  // namespace zv::receiver
