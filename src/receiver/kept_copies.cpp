// A row moved here out of a patient or session that was removed elsewhere by someone who did not
// know of the move: the removal's deletion of the row (sent by whoever held it there) is taken,
// and the row lives on here as a copy of itself under an id drawn from its own.
#include <fmt/format.h>

#include <set>

#include "pull_internal.h"
#include "sync_internal.h"
#include "table_steps.h"
#include "zelvio/catalog/photos/edit_journal.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/store/containment.h"
#include "zelvio/core/hashing/hashing.h"
#include "zelvio/core/log.h"
#include "zelvio/core/time.h"
#include "zelvio/receiver/projection.h"
#include "zelvio/receiver/sync.h"

namespace zv::receiver {

namespace {

constexpr const char* kLog = "zelvio_lib::receiver::worker";

using catalog::Containment;

// The id of the copy of `table`/`id`: the same on every workstation that keeps one.
std::string kept_copy_id(std::string_view table, const std::string& id) {
  return id_drawn_from(fmt::format("zelvio-kept-copy:{}:", table), id);
}

std::optional<std::string> text_column(sql::Db& conn, std::string_view table,
                                       std::string_view column, const std::string& id) {
  auto r = conn.query_optional(
      fmt::format("SELECT {} FROM {} WHERE id = ?1", column, table), {id},
      [](const sql::Row& row) { return row.get<std::optional<std::string>>(0); });
  if (!r || !*r || !**r) return std::nullopt;
  return **r;
}

// The row `id` of `table` lies inside: as held here, else as last agreed with the server.
std::optional<std::string> parent_of(sql::Db& conn, const Containment& link,
                                     const std::string& id) {
  if (auto held = text_column(conn, link.child, link.column, id)) return held;
  const auto base = read_row_base(conn, link.child, id);
  if (!base || !base->content) return std::nullopt;
  const auto it = base->content->find(std::string(link.column));
  if (it == base->content->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool noted_removed_elsewhere(sql::Db& conn, std::string_view table, const std::string& id) {
  auto r = conn.query_optional(
      "SELECT 1 FROM sync_removed_elsewhere WHERE table_name = ?1 AND record_id = ?2",
      {std::string(table), id}, [](const sql::Row& row) { return row.get<std::int64_t>(0); });
  return r && *r;
}

// Whether `table`/`id`, or a row it lies inside, was removed elsewhere.
bool removed_elsewhere(sql::Db& conn, std::string_view table, std::string id) {
  for (int depth = 0; depth <= int(catalog::kContainments.size()); ++depth) {
    if (noted_removed_elsewhere(conn, table, id)) return true;
    const Containment* link = catalog::containment_of(table);
    if (!link) return false;
    auto parent = parent_of(conn, *link, id);
    if (!parent) return false;
    table = link->parent;
    id = std::move(*parent);
  }
  return false;
}

// The parents this workstation moved the row out of: the moves it sent, and one made since its
// base and not sent yet. A row a pull put into a copy of its session was not moved by a user.
std::set<std::string> parents_moved_out_of(sql::Db& conn, const Containment& link,
                                           const std::string& id) {
  std::set<std::string> out;
  if (auto sent = conn.query_all(
          "SELECT parent_id FROM sync_moved_out WHERE table_name = ?1 AND record_id = ?2",
          {std::string(link.child), id}, [](const sql::Row& r) { return r.get<std::string>(0); }))
    out.insert(sent->begin(), sent->end());
  const auto base = read_row_base(conn, link.child, id);
  const auto here = text_column(conn, link.child, link.column, id);
  if (!base || !base->content || !here) return out;
  const auto agreed = base->content->find(std::string(link.column));
  if (agreed == base->content->end() || !agreed->is_string() || agreed->get<std::string>() == *here)
    return out;
  auto columns = replicated_columns(conn, link.child);
  if (!columns) return out;
  auto row = read_row_object(conn, link.child, id, *columns);
  if (!row || !*row || derived_columns(conn, link.child, id, **row).count(std::string(link.column)))
    return out;
  out.insert(agreed->get<std::string>());
  return out;
}

// Whether every row `table`/`id` lies inside is here with no deletion recorded.
bool lies_under_live_parents(sql::Db& conn, std::string_view table, std::string id) {
  for (const Containment* link = catalog::containment_of(table); link;
       link = catalog::containment_of(link->parent)) {
    auto parent = text_column(conn, link->child, link->column, id);
    if (!parent || has_tombstone(conn, link->parent, *parent)) return false;
    auto held =
        conn.query_optional(fmt::format("SELECT 1 FROM {} WHERE id = ?1", link->parent), {*parent},
                            [](const sql::Row& r) { return r.get<std::int64_t>(0); });
    if (!held || !*held) return false;
    id = std::move(*parent);
  }
  return true;
}

// Whether this workstation holds the row's original, where its columns name one: without it the
// copy would wait for a picture that the removal (an erasure) may have taken from the server,
// which nobody then holds.
bool holds_original(sql::Db& conn, std::string_view table, const std::string& id,
                    const PullApplyContext& ctx) {
  if (!files_named_by_columns(table)) return true;
  const auto stored = text_column(conn, table, catalog::kPhotoFiles[0], id);
  if (!stored || stored->empty()) return false;
  auto path = catalog::resolve_inside_root(ctx.root, *stored);
  std::error_code ec;
  return path && fs::is_regular_file(*path, ec);
}

// The row lives on as its copy, which goes out as this workstation's new row.
Status keep_as_copy(sql::Db& conn, const TableRule& rule, const std::string& id,
                    PullApplyContext& ctx) {
  const std::string table(rule.table);
  const std::string copy = kept_copy_id(table, id);
  std::string names, values;
  for (const auto& c : table_columns(conn, table, ctx)) {
    if (c == "id" || c == "updated_at") continue;
    names += ", " + c;
    values += c == "deleted_root" ? ", CASE WHEN deleted_root = ?2 THEN ?1 ELSE deleted_root END"
                                  : ", " + c;
  }
  ZV_TRY_VOID(conn.execute(
      fmt::format("INSERT INTO {0} (id, updated_at{1}) SELECT ?1, ?3{2} FROM {0} WHERE id = ?2 "
                  "ON CONFLICT(id) DO NOTHING",
                  table, names, values),
      {copy, id, format_sqlite_datetime(wall_now())}));
  rule.steps.kept_as_copy(conn, id, copy, ctx);
  ZV_INFO(kLog,
          "[Sync] {}/{} supprimé ailleurs avec la fiche d'où ce poste l'a déplacé : gardé ici "
          "sous {}/{}",
          table, id, table, copy);
  return {};
}

}  // namespace

std::string id_drawn_from(std::string_view kind, const std::string& id) {
  hashing::Sha256 h;
  h.update(std::string(kind));
  h.update(id);
  const std::string x = h.finalize_hex();
  return x.substr(0, 8) + "-" + x.substr(8, 4) + "-" + x.substr(12, 4) + "-" + x.substr(16, 4) +
         "-" + x.substr(20, 12);
}

Status note_moved_out(sql::Db& conn, std::string_view table, const std::string& id,
                      const json& sent, const json& agreed) {
  const Containment* link = catalog::containment_of(table);
  if (!link) return {};
  const std::string column(link->column);
  const auto from = agreed.find(column);
  if (from == agreed.end() || !from->is_string() || sent.value(column, json()) == *from) return {};
  if (derived_columns(conn, table, id, sent).count(column)) return {};
  ZV_TRY_VOID(conn.execute(
      "INSERT OR IGNORE INTO sync_moved_out (table_name, record_id, parent_id) VALUES (?1, ?2, ?3)",
      {std::string(table), id, from->get<std::string>()}));
  return {};
}

void note_removed_elsewhere(sql::Db& conn, std::string_view table, const std::string& id,
                            const std::string& deleted_at) {
  bool holds = false;
  for (const Containment& c : catalog::kContainments) holds = holds || c.parent == table;
  if (!holds) return;
  // This workstation's own deletion coming back (a session its move emptied) is no removal made
  // elsewhere; another deletion of the same row, at another time, is.
  auto own = conn.query_optional(
      "SELECT deleted_at FROM sync_tombstones WHERE table_name = ?1 AND record_id = ?2",
      {std::string(table), id}, [](const sql::Row& r) { return r.get<std::string>(0); });
  if (own && *own && **own == deleted_at) return;
  (void)conn.execute(
      "INSERT OR IGNORE INTO sync_removed_elsewhere (table_name, record_id) VALUES (?1, ?2)",
      {std::string(table), id});
}

bool moved_out_here(sql::Db& conn, std::string_view table, const std::string& id) {
  const TableRule* rule = table_rule(table);
  const Containment* link = catalog::containment_of(table);
  return rule && rule->steps.kept_as_copy && link &&
         !parents_moved_out_of(conn, *link, id).empty() && lies_under_live_parents(conn, table, id);
}

void finish_deletions_of_moved_rows(sql::Db& conn, PullApplyContext& ctx) {
  for (const Containment& link : catalog::kContainments) {
    const TableRule* rule = table_rule(link.child);
    if (!rule || !rule->steps.kept_as_copy) continue;
    auto held = conn.query_all(
        fmt::format("SELECT r.id FROM {0} r JOIN sync_tombstones t ON t.table_name = '{0}' AND "
                    "t.record_id = r.id",
                    link.child),
        {}, [](const sql::Row& r) { return r.get<std::string>(0); });
    if (!held) {
      ZV_WARN(kLog, "[Sync] suppressions de lignes déplacées ici : {}", held.error());
      continue;
    }
    for (const auto& id : *held) {
      // The removal of the old parent may come in a later page.
      if (!ctx.origin.last_page) continue;
      bool out_of_removal = false;
      if (lies_under_live_parents(conn, link.child, id) &&
          holds_original(conn, link.child, id, ctx))
        for (const auto& parent : parents_moved_out_of(conn, link, id))
          out_of_removal = out_of_removal || removed_elsewhere(conn, link.parent, parent);
      if (out_of_removal)
        if (auto k = keep_as_copy(conn, *rule, id, ctx); !k)
          ZV_WARN(kLog, "[Sync] {}/{} non gardé en copie : {}", link.child, id, k.error());
      (void)delete_recorded(conn, std::string(link.child), id, ctx);
    }
  }
}

void give_photo_to_copy(sql::Db& conn, const std::string& id, const std::string& copy,
                        PullApplyContext& /*ctx*/) {
  for (const catalog::Attachment& a : catalog::kAttachments)
    if (a.owner == "photos")
      (void)conn.execute(
          fmt::format("UPDATE OR IGNORE {} SET {} = ?2 WHERE {} = ?1", a.table, a.column, a.column),
          {id, copy});
  (void)conn.execute(
      "UPDATE OR IGNORE sync_moved_files_waiting SET photo_id = ?2 WHERE photo_id = ?1",
      {id, copy});
  struct Event {
    std::string id;
    std::optional<std::string> target;
  };
  auto events =
      conn.query_all("SELECT id, target_event_id FROM photo_edit_events WHERE photo_id = ?1", {id},
                     [](const sql::Row& r) -> Result<Event> {
                       Event e;
                       ZV_TRY(e.id, r.get<std::string>(0));
                       ZV_TRY(e.target, r.get<std::optional<std::string>>(1));
                       return e;
                     });
  if (!events) {
    ZV_WARN(kLog, "[Sync] historique de {} non copié : {}", id, events.error());
    return;
  }
  const std::string now = format_sqlite_datetime(wall_now());
  for (const Event& e : *events) {
    sql::Value target;
    if (e.target) target = sql::Value(kept_copy_id("photo_edit_events", *e.target));
    (void)conn.execute(
        "INSERT OR IGNORE INTO photo_edit_events (id, photo_id, created_at, device_id, kind, "
        "edit_type, parameter_path, parameter_value, target_event_id, updated_at) SELECT ?2, ?3, "
        "created_at, ?4, kind, edit_type, parameter_path, parameter_value, ?5, ?6 FROM "
        "photo_edit_events WHERE id = ?1",
        {e.id, kept_copy_id("photo_edit_events", e.id), copy, catalog::edit_journal_device_id(),
         target, now});
  }
}

}  // namespace zv::receiver
