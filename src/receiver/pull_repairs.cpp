// The repairs after a batch of pulled rows: doubled names merged, trash gestures made whole and
// kept with their roots, deletions that waited for the rows inside them finished.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "pull_internal.h"
#include "sync_internal.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/catalog/store/containment.h"
#include "zelvio/core/log.h"
#include "zelvio/core/time.h"
#include "zelvio/receiver/projection.h"
#include "zelvio/receiver/sync.h"

namespace zv::receiver {

namespace {

constexpr const char* kLog = "zelvio_lib::receiver::worker";

using catalog::Containment;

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

// Each row the query reads (as read_trash_move reads it) mended by `mend`: answers how many.
template <typename Mend>
Result<std::int64_t> each_trash_move(sql::Db& conn, const std::string& query, Mend mend) {
  ZV_TRY(auto rows, conn.query_all(query, {}, read_trash_move));
  for (const TrashMove& r : rows) ZV_TRY_VOID(mend(r));
  return std::int64_t(rows.size());
}

// The row takes the trash gesture `r` names (its time and root), as this workstation's change.
Status take_gesture(sql::Db& conn, std::string_view table, const TrashMove& r) {
  ZV_TRY_VOID(conn.execute(
      fmt::format("UPDATE {} SET deleted_at = ?2, deleted_root = ?3 WHERE id = ?1", table),
      {r.id, r.deleted_at, r.root}));
  return mark_to_push(conn, std::string(table), r.id, r.updated_at, r.deleted_at,
                      gesture_columns(r.deleted_at, r.root));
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
  const auto& tables = catalog::kContainedTables;
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) out.push_back(it->table);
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
    ZV_TRY(const std::int64_t n,
           // Read from the trashed rows (few), each root looked up by its id.
           each_trash_move(conn,
                           fmt::format("SELECT t.id, t.deleted_at, t.deleted_root, t.updated_at "
                                       "FROM {} t WHERE t.deleted_root IS NOT NULL AND "
                                       "t.deleted_at IS NOT NULL AND ({})",
                                       table, live_root),
                           [&](const TrashMove& r) { return take_out_of_trash(conn, table, r); }));
    revived += n;
  }
  return revived;
}

// A row trashed under a root that is itself in the trash under another gesture (the session's
// trash made here, beaten by its patient's made elsewhere, over photos only this workstation
// trashed with the session) would be shown by no list: it takes the gesture its root holds.
Result<std::int64_t> join_gesture_of_their_root(sql::Db& conn) {
  std::int64_t joined = 0;
  const auto tables = trash_tables();
  for (std::string_view table : tables) {
    for (std::string_view root_table : tables) {
      ZV_TRY(const std::int64_t n,
             each_trash_move(
                 conn,
                 fmt::format("SELECT t.id, r.deleted_at, r.deleted_root, t.updated_at FROM {} t "
                             "JOIN {} r ON r.id = t.deleted_root WHERE t.deleted_at IS NOT NULL "
                             "AND t.deleted_root <> t.id AND r.deleted_at IS NOT NULL AND "
                             "r.deleted_root IS NOT NULL AND r.deleted_root <> r.id",
                             table, root_table),
                 [&](const TrashMove& r) { return take_gesture(conn, table, r); }));
      joined += n;
    }
  }
  return joined;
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
      ZV_TRY_VOID(take_gesture(conn, table, r));
      ++repaired;
    }
  }
  return repaired;
}

// The id a session's remaining photos move to when its pulled deletion cannot wait any longer:
// drawn from the session's id, so that every workstation holding such photos makes the same.
std::string rehomed_id(const std::string& id) {
  return id_drawn_from("zelvio-session-rehomed:", id);
}

// Rows new here, or moved here, inside a row deleted elsewhere (an import into the session
// another workstation emptied by a move or purged) move into a copy of it under a new id, which
// goes out as this workstation's new row. A row whose newer version waits here is leaving (a
// move into a session that cannot land yet): it keeps no copy alive, which would be left empty.
// Nor is a row received from the server taken into the copy: it is the business of the
// workstation that made it or moved it there, which may have moved it out meanwhile (sent in the
// copy from here, it would undo that move everywhere) and keeps it in its own copy otherwise.
Status rehome_live_rows(sql::Db& conn, const Containment& link, const std::string& id,
                        PullApplyContext& ctx) {
  ZV_TRY(auto moved,
         conn.query_all(fmt::format("SELECT c.id FROM {0} c WHERE c.{1} = ?1 AND NOT EXISTS "
                                    "(SELECT 1 FROM sync_tombstones t WHERE t.table_name = '{0}' "
                                    "AND t.record_id = c.id) AND NOT EXISTS (SELECT 1 FROM "
                                    "sync_pending_rows w WHERE w.table_name = '{0}' AND "
                                    "w.record_id = c.id) AND NOT EXISTS (SELECT 1 FROM "
                                    "sync_received_rows r WHERE r.table_name = '{0}' AND "
                                    "r.record_id = c.id)",
                                    link.child, link.column),
                        {id}, [](const sql::Row& r) { return r.get<std::string>(0); }));
  if (moved.empty()) return {};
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
    if (const TableRule* rule = table_rule(link.child); rule && rule->steps.moved)
      rule->steps.moved(conn, child, ctx);
  }
  ZV_INFO(kLog, "[Sync] {}/{} supprimé ailleurs : {} ligne(s) gardée(s) ici dans {}/{}",
          link.parent, id, moved.size(), link.parent, copy);
  return {};
}

// Under a row deleted elsewhere, the rows made here go with it, innermost first, their deletion
// sent; a row received from the server stays, with what holds it, until its own deletion or its
// move arrives. Answers whether one stays.
Result<bool> drop_rows_made_here(sql::Db& conn, std::string_view table, const std::string& id,
                                 PullApplyContext& ctx) {
  bool stays = false;
  for (const Containment& c : catalog::kContainments) {
    if (c.parent != table) continue;
    const std::string child_table(c.child);
    ZV_TRY(auto children,
           conn.query_all(fmt::format("SELECT id FROM {} WHERE {} = ?1", c.child, c.column), {id},
                          [](const sql::Row& r) { return r.get<std::string>(0); }));
    for (const auto& child : children) {
      ZV_TRY(const bool holds, drop_rows_made_here(conn, child_table, child, ctx));
      if (holds ||
          (was_received(conn, child_table, child) && !has_tombstone(conn, child_table, child))) {
        stays = true;
        continue;
      }
      (void)delete_recorded(conn, child_table, child, ctx);
    }
  }
  return stays;
}

// A session trashed here whose copy another workstation made before hearing of that trash: the
// copy takes it, as a copy made here would have.
Status trash_copy_with_session(sql::Db& conn, const std::string& table, const std::string& id) {
  ZV_TRY(auto copies,
         conn.query_all(fmt::format("SELECT k.id, s.deleted_at, CASE WHEN s.deleted_root = s.id "
                                    "THEN k.id ELSE s.deleted_root END, k.updated_at FROM {0} s "
                                    "JOIN {0} k ON k.id = ?2 WHERE s.id = ?1 AND s.deleted_at IS "
                                    "NOT NULL AND s.deleted_root IS NOT NULL AND k.deleted_at IS "
                                    "NULL",
                                    table),
                        {id, rehomed_id(id)}, read_trash_move));
  for (const TrashMove& k : copies) {
    ZV_TRY_VOID(conn.execute(
        fmt::format("UPDATE {} SET deleted_at = ?2, deleted_root = ?3 WHERE id = ?1", table),
        {k.id, k.deleted_at, k.root}));
    ZV_TRY_VOID(mark_to_push(conn, table, k.id, k.updated_at, k.deleted_at,
                             gesture_columns(k.deleted_at, k.root)));
  }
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
          ZV_TRY(const bool waits, drop_rows_made_here(conn, parent, id, ctx));
          if (waits) {
            ZV_INFO(kLog,
                    "[Sync] {}/{} supprimé ailleurs : attend la suppression des lignes reçues "
                    "qu'il contient",
                    parent, id);
            continue;
          }
          ZV_WARN(kLog, "[Sync] {}/{} supprimé ailleurs avec des lignes nouvelles ici", parent, id);
        } else {
          ZV_TRY_VOID(rehome_live_rows(conn, *it, id, ctx));
          // What is left is on its way out: the deletion waits for it.
          if (holds_live_rows(conn, parent, id)) continue;
        }
      }
      if (catalog::containment_of(parent)) ZV_TRY_VOID(trash_copy_with_session(conn, parent, id));
      (void)delete_recorded(conn, parent, id, ctx);
    }
  }
  return {};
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

void merge_duplicates(sql::Db& conn) {
  if (auto r = merge_duplicate_labels(conn); !r)
    ZV_WARN(kLog, "[Sync] fusion des libellés en double : {}", r.error());
  if (auto r = merge_duplicate_specialities(conn); !r)
    ZV_WARN(kLog, "[Sync] fusion des spécialités en double : {}", r.error());
}

void mend_trash_gestures(sql::Db& conn) {
  if (auto r = repair_mixed_gestures(conn); !r)
    ZV_WARN(kLog, "[Sync] lignes à moitié à la corbeille : {}", r.error());
  else if (*r > 0)
    ZV_INFO(kLog, "[Sync] {} ligne(s) à moitié à la corbeille réparée(s)", *r);
  if (auto r = revive_moved_out_of_their_root(conn); !r)
    ZV_WARN(kLog, "[Sync] lignes déplacées hors de leur fiche à la corbeille : {}", r.error());
  else if (*r > 0)
    ZV_INFO(kLog, "[Sync] {} ligne(s) déplacée(s) ailleurs sortie(s) de la corbeille", *r);
  // A photo's root may be a session whose root is its patient: two rounds reach the top.
  for (int round = 0; round < 2; ++round) {
    if (auto r = join_gesture_of_their_root(conn); !r)
      ZV_WARN(kLog, "[Sync] corbeille sous une racine elle-même à la corbeille : {}", r.error());
    else if (*r > 0)
      ZV_INFO(kLog, "[Sync] {} ligne(s) jointe(s) au geste de leur racine", *r);
    else
      break;
  }
}

void finish_waiting_deletions(sql::Db& conn, PullApplyContext& ctx) {
  if (auto r = finish_held_deletions(conn, ctx); !r)
    ZV_WARN(kLog, "[Sync] suppressions en attente de leurs lignes : {}", r.error());
}

void keep_trash_with_parents(sql::Db& conn) {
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
}

}  // namespace zv::receiver
