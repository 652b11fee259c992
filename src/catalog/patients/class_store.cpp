// The practice's class list, its on/off setting and the class lists of sessions.
#include "zelvio/catalog/patients/classes.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/catalog/schema/classes_settings.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/uuid.h"

namespace zv::catalog {

namespace {

// Starts at 0 in an empty table, where MAX is NULL and becomes -1. Archived classes count too, so
// a new class follows them as well.
constexpr const char* kNextSortOrder = "(SELECT COALESCE(MAX(sort_order), -1) + 1 FROM classes)";

std::string new_class_id() {
  std::string hex = uuid_v4();
  std::erase(hex, '-');
  return "cls_" + hex;
}

// The archived flag lets class_create choose between reviving the class and refusing the label.
struct ClassMatch {
  std::string id;
  bool archived = false;
};

// The first class (in rowid order) whose label folds as `label` does, `excluded` passed over.
Result<std::optional<ClassMatch>> find_class_by_label(sql::Db& db, const std::string& label,
                                                      const std::optional<std::string>& excluded) {
  // The folding is done here and not in SQL, so the rows are walked one by one until a label
  // matches. Archived classes are not filtered out; the caller decides what a match on one means.
  const std::string folded = fold_name(label);
  ZV_TRY(auto st, db.prepare("SELECT id, label, is_archived FROM classes"));
  while (true) {
    ZV_TRY(bool has_row, st.step());
    if (!has_row) return std::optional<ClassMatch>{};
    const sql::Row r = st.row();
    ZV_TRY(auto id, r.get<std::string>(0));
    if (excluded && id == *excluded) continue;
    ZV_TRY(auto row_label, r.get<std::string>(1));
    if (fold_name(row_label) != folded) continue;
    ZV_TRY(bool archived, r.get<bool>(2));
    return std::optional<ClassMatch>{ClassMatch{std::move(id), archived}};
  }
}

// A class that no session lists has no entry in the map, which means zero.
std::int64_t usage_of(const ClassUsage& usage, std::string_view id) {
  auto it = usage.find(id);
  return it == usage.end() ? 0 : it->second;
}

json class_to_json(std::string id, std::string label, std::int64_t sort_order, bool archived,
                   std::int64_t count) {
  return json{{"id", std::move(id)},
              {"label", std::move(label)},
              {"sortOrder", sort_order},
              {"isArchived", archived},
              {"sessionCount", count}};
}

// Used by class_create after an insert or a revival, when the class is active; that is why the
// archived flag is not read but given as false.
Result<json> read_class(sql::Db& db, const std::string& id, const ClassUsage& usage) {
  return db.query_row("SELECT id, label, sort_order FROM classes WHERE id = ?1", {id},
                      [&](const sql::Row& r) -> Result<json> {
                        ZV_TRY(auto cid, r.get<std::string>(0));
                        ZV_TRY(auto label, r.get<std::string>(1));
                        ZV_TRY(auto sort_order, r.get<std::int64_t>(2));
                        // The count is looked up before cid is moved into the record; afterwards
                        // the string could no longer serve as the key.
                        const std::int64_t n = usage_of(usage, cid);
                        return class_to_json(std::move(cid), std::move(label), sort_order, false,
                                             n);
                      });
}

}  // namespace

// Builds the counts from the sessions' JSON lists: with ["a","b"] in one session and ["a"] in
// another, a has 2 and b has 1. Deleted sessions are left out. The CASE replaces text that is not
// a JSON array by an empty one, because json_each would otherwise fail the whole query on a single
// malformed list.
Result<ClassUsage> class_usage_counts(sql::Db& db) {
  // Only text elements of arrays count, as only they are read back as class ids.
  ZV_TRY(auto rows,
         db.query_all("SELECT j.value, COUNT(*) FROM sessions s, json_each(CASE WHEN "
                      "json_valid(s.class_ids) AND json_type(s.class_ids) = 'array' THEN "
                      "s.class_ids ELSE '[]' END) j WHERE s.deleted_at IS NULL AND s.class_ids IS "
                      "NOT NULL AND j.type = 'text' GROUP BY j.value",
                      {}, [](const sql::Row& r) -> Result<std::pair<std::string, std::int64_t>> {
                        ZV_TRY(auto id, r.get<std::string>(0));
                        ZV_TRY(auto n, r.get<std::int64_t>(1));
                        return std::pair{std::move(id), n};
                      }));
  return ClassUsage(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

Result<bool> classes_get_enabled(CatalogState& state) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  return read_classes_enabled((*guard)->conn);
}

// Returns whether the setting was written, false meaning that the stored text already said the
// same.
Result<bool> classes_set_enabled(CatalogState& state, bool enabled) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  const std::string text = enabled ? "true" : "false";
  auto current =
      db.query_optional("SELECT value FROM cabinet_settings WHERE id = ?1", {kClassesEnabledKey},
                        [](const sql::Row& r) { return r.get<std::string>(0); });
  if (!current) return fail("Réglage des classes non enregistré : " + current.error());
  // An equal value is not rewritten, which keeps updated_at and a sync status already reached. A
  // missing row differs from a stored "false", so switching off for the first time does write one.
  if (*current && **current == text) return false;
  auto written = db.execute(
      "INSERT INTO cabinet_settings (id, value, updated_at, sync_status) VALUES (?1, ?2, "
      "datetime('now'), 'pending') ON CONFLICT(id) DO UPDATE SET value = excluded.value, "
      "updated_at = datetime('now'), sync_status = 'pending'",
      {kClassesEnabledKey, text});
  if (!written) return fail("Réglage des classes non enregistré : " + written.error());
  return true;
}

// Active classes come first, then archived ones, each group by sort order with the label settling
// ties. Unlike class_create, a failed count fails the list, since nothing has been written yet
// that the caller must learn about.
Result<json> class_list(CatalogState& state) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  auto usage = class_usage_counts(db);
  if (!usage) return fail("Classes : comptage impossible : " + usage.error());
  ZV_TRY(auto rows, db.query_all("SELECT id, label, sort_order, is_archived FROM classes "
                                 "ORDER BY is_archived, sort_order, label COLLATE NOCASE",
                                 {}, [&](const sql::Row& r) -> Result<json> {
                                   ZV_TRY(auto id, r.get<std::string>(0));
                                   ZV_TRY(auto label, r.get<std::string>(1));
                                   ZV_TRY(auto sort_order, r.get<std::int64_t>(2));
                                   ZV_TRY(bool archived, r.get<bool>(3));
                                   // Must precede the call below, which moves id away.
                                   const std::int64_t n = usage_of(*usage, id);
                                   return class_to_json(std::move(id), std::move(label), sort_order,
                                                        archived, n);
                                 }));
  return json(std::move(rows));
}

// A label unknown so far is inserted, one that matches an archived class revives it, and one that
// matches an active class is refused. Lookup and write happen under the same lock, so two
// creations going through it cannot both find the label free.
Result<json> class_create(CatalogState& state, const std::string& label) {
  ZV_TRY(auto normalized, normalize_class_label(label));
  ZV_TRY(auto guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  ZV_TRY(auto match, find_class_by_label(db, normalized, std::nullopt));
  std::string id;
  Result<std::int64_t> written = std::int64_t(0);
  if (!match) {
    id = new_class_id();
    written =
        db.execute(std::string("INSERT INTO classes (id, label, sort_order) VALUES (?1, ?2, ") +
                       kNextSortOrder + ")",
                   {id, normalized});
  } else if (match->archived) {
    // The old id is kept, so sessions that still list it show the class again. The label takes the
    // new spelling and the class moves to the end of the order.
    id = match->id;
    written =
        db.execute(std::string("UPDATE classes SET is_archived = 0, label = ?1, sort_order = ") +
                       kNextSortOrder + " WHERE id = ?2",
                   {normalized, id});
  } else {
    return fail("Une classe avec ce nom existe déjà");
  }
  if (!written) return fail("Erreur création classe : " + written.error());
  // The class is already stored at this point, so a failed count is replaced by an empty map and
  // the record shows zero instead of reporting an error.
  const ClassUsage usage = class_usage_counts(db).value_or({});
  auto record = read_class(db, id, usage);
  if (!record) return fail("Classe créée mais lecture échouée : " + record.error());
  return std::move(record).value();
}

Status class_rename(CatalogState& state, const std::string& id, const std::string& label) {
  ZV_TRY(auto normalized, normalize_class_label(label));
  ZV_TRY(auto guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  // Passing the class's own id over allows a change that folds to the same name, such as letter
  // case. An archived class with that name still blocks the renaming.
  ZV_TRY(auto match, find_class_by_label(db, normalized, id));
  if (match) return fail("Une classe avec ce nom existe déjà");
  auto changed = db.execute("UPDATE classes SET label = ?1 WHERE id = ?2", {normalized, id});
  if (!changed) return fail("Erreur renommage classe : " + changed.error());
  // No changed row means that the id does not exist. As the label is checked first, an unknown id
  // with a taken label gets the duplicate message instead.
  if (*changed == 0) return fail("Classe introuvable");
  return {};
}

// A class listed by at least one session that is not deleted is archived, so that its label stays
// available for the ids stored there; otherwise its row is removed. The count and the write share
// the lock, so session_set_classes cannot assign the class in between.
Result<json> class_delete(CatalogState& state, const std::string& id) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  ZV_TRY(auto usage, class_usage_counts(db));
  const std::int64_t n = usage_of(usage, id);
  if (n > 0) {
    auto archived = db.execute("UPDATE classes SET is_archived = 1 WHERE id = ?1", {id});
    if (!archived) return fail("Erreur archivage classe : " + archived.error());
    return json{{"archived", true}, {"sessionsAffected", n}};
  }
  auto deleted = db.execute("DELETE FROM classes WHERE id = ?1", {id});
  if (!deleted) return fail("Erreur suppression classe : " + deleted.error());
  return json{{"archived", false}, {"sessionsAffected", 0}};
}

// An unknown session gives an empty list, the same answer as a session without classes, whereas
// session_set_classes refuses it.
Result<std::vector<std::string>> session_get_classes(CatalogState& state,
                                                     const std::string& session_id) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  ZV_TRY(auto stored, (*guard)->conn.query_optional(
                          "SELECT class_ids FROM sessions WHERE id = ?1", {session_id},
                          [](const sql::Row& r) { return r.get<std::optional<std::string>>(0); }));
  // Two levels of optional: the outer one is empty when there is no row, the inner one when the
  // column is NULL, which parse_class_ids turns into an empty list.
  if (!stored) return std::vector<std::string>{};
  return parse_class_ids(*stored);
}

Status session_set_classes(CatalogState& state, const std::string& session_id,
                           const std::vector<std::string>& class_ids) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  const std::optional<std::string> wanted = encode_class_ids(class_ids);
  ZV_TRY(auto stored,
         db.query_optional("SELECT class_ids FROM sessions WHERE id = ?1", {session_id},
                           [](const sql::Row& r) { return r.get<std::optional<std::string>>(0); }));
  if (!stored) return fail("Séance introuvable");
  // Both sides are compared in the encoded form, so spacing or repeats in the stored text do not
  // cause a write and updated_at stays as it was. Order does count: ["a","b"] replaced by
  // ["b","a"] is written.
  if (wanted == encode_class_ids(parse_class_ids(*stored))) return {};
  auto written =
      db.execute("UPDATE sessions SET class_ids = ?1, updated_at = datetime('now') WHERE id = ?2",
                 {wanted, session_id});
  if (!written) return fail("Classes de la séance non enregistrées : " + written.error());
  return {};
}

}  // namespace zv::catalog
