// Clinical cases and their photo lists, which travel between workstations as opaque texts.
#include <algorithm>

#include "row_json.h"
#include "zelvio/catalog/patients/clinical_cases.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/uuid.h"
#include "zelvio/settings/perf_trace.h"

namespace zv::catalog {

namespace {

constexpr const char* kTitleEmpty = "Le titre du cas clinique ne peut pas être vide";
constexpr const char* kNoPhoto = "Un cas clinique doit contenir au moins une photo";
constexpr const char* kNoSpeciality = "Une spécialité est requise";

std::string new_case_id() {
  std::string hex = uuid_v4();
  std::erase(hex, '-');
  return "case_" + hex;
}

// The fallback keeps the column a JSON array even if the dump yields nothing, as the queries below
// read only arrays.
std::string photo_ids_to_json(const std::vector<std::string>& ids) {
  std::string text = dump_compact(json(ids));
  return text.empty() ? "[]" : text;
}

// A failed query answers false, like a missing photo. During an update this errs towards keeping
// the id in the list; when a case is read, the photo is merely not shown.
bool photo_exists(sql::Db& db, const std::string& photo_id) {
  auto r = db.query_optional("SELECT 1 FROM photos WHERE id = ?1", {photo_id},
                             [](const sql::Row&) { return true; });
  return r && r->has_value();
}

// Tells a photo deleted on purpose from one not received yet; both are missing from the photos
// table.
bool photo_tombstoned(sql::Db& db, const std::string& photo_id) {
  auto r = db.query_optional(
      "SELECT 1 FROM sync_tombstones WHERE table_name = 'photos' AND record_id = ?1", {photo_id},
      [](const sql::Row&) { return true; });
  return r && r->has_value();
}

// Returns the case with only those photo ids that exist here, in stored order. The list can
// therefore be shorter than the column.
Result<json> read_clinical_case(sql::Db& db, const std::string& case_id) {
  auto row = db.query_row(
      "SELECT id, title, specialty_id, created_at, updated_at FROM clinical_cases WHERE id = ?1",
      {case_id}, [](const sql::Row& r) -> Result<json> {
        ZV_TRY(auto id, r.get<std::string>(0));
        ZV_TRY(auto title, r.get<std::string>(1));
        ZV_TRY(auto specialty_id, r.get<std::optional<std::string>>(2));
        ZV_TRY(auto created_at, r.get<std::string>(3));
        ZV_TRY(auto updated_at, r.get<std::string>(4));
        return json{{"id", id},
                    {"title", title},
                    {"specialtyId", opt_json<json>(specialty_id)},
                    {"createdAt", created_at},
                    {"updatedAt", updated_at}};
      });
  if (!row) return fail("Cas clinique non trouvé: " + row.error());
  ZV_TRY(auto stored, clinical_case_photo_ids(db, case_id));
  json shown = json::array();
  // Ids without a photo are left out of the answer only; the column keeps them, and they appear
  // once the photo arrives.
  for (auto& id : stored)
    if (photo_exists(db, id)) shown.push_back(std::move(id));
  json out = std::move(row).value();
  out["photoIds"] = std::move(shown);
  return out;
}

// Reads by position, so the order must stay that of the SELECT in query_clinical_cases, with the
// photo count as column 5.
Result<json> read_clinical_case_list_row(const sql::Row& r) {
  ZV_TRY(auto id, r.get<std::string>(0));
  ZV_TRY(auto title, r.get<std::string>(1));
  ZV_TRY(auto specialty_id, r.get<std::optional<std::string>>(2));
  ZV_TRY(auto created_at, r.get<std::string>(3));
  ZV_TRY(auto updated_at, r.get<std::string>(4));
  ZV_TRY(auto photos, r.get<std::int64_t>(5));
  return json{{"id", id},
              {"title", title},
              {"specialtyId", opt_json<json>(specialty_id)},
              {"createdAt", created_at},
              {"updatedAt", updated_at},
              {"photosCount", photos}};
}

// The stored values that an update falls back on and compares with.
struct StoredCase {
  std::string title;
  std::optional<std::string> specialty_id;
};

// Whether the row was written, or the message of the first check that failed.
Result<bool> update_clinical_case(sql::Db& db, const UpdateClinicalCaseParams& p) {
  auto current =
      db.query_optional("SELECT title, specialty_id FROM clinical_cases WHERE id = ?1", {p.case_id},
                        [](const sql::Row& r) -> Result<StoredCase> {
                          ZV_TRY(auto title, r.get<std::string>(0));
                          ZV_TRY(auto specialty_id, r.get<std::optional<std::string>>(1));
                          return StoredCase{std::move(title), std::move(specialty_id)};
                        });
  if (!current) return std::move(current).take_error();
  if (!*current) return fail("Ce cas clinique n'existe plus");
  const StoredCase& stored = **current;

  // A field that is not given keeps its stored value, while one that is given but blank is
  // refused. All checks come before the single write, so a refused update changes nothing.
  std::string title = stored.title;
  if (p.title) {
    title = std::string(trim_unicode(*p.title));
    if (title.empty()) return fail(kTitleEmpty);
  }
  std::optional<std::string> specialty = stored.specialty_id;
  if (p.specialty_id) {
    specialty = std::string(trim_unicode(*p.specialty_id));
    if (specialty->empty()) return fail(kNoSpeciality);
  }
  // Compared after trimming, so added spaces around the same title are no change.
  const bool same_head = title == stored.title && specialty == stored.specialty_id;

  // Without a photo list the stored column is left alone, even when it cannot be read: a
  // damaged or foreign list must not be replaced by an empty one behind the caller's back.
  if (!p.photo_ids) {
    if (same_head) return false;
    auto written =
        db.execute("UPDATE clinical_cases SET title = ?2, specialty_id = ?3 WHERE id = ?1",
                   {p.case_id, title, specialty});
    if (!written) return fail("Erreur modification cas clinique: " + written.error());
    return true;
  }

  // Read even when the caller gives a complete list, since ids still awaited must be carried over.
  // An error here ends the update before the column is overwritten.
  ZV_TRY(auto stored_ids, clinical_case_photo_ids(db, p.case_id));
  std::vector<std::string> ids = normalize_photo_ids(*p.photo_ids);
  if (ids.empty()) return fail(kNoPhoto);
  // Ids this workstation has never seen belong to photos it has not received yet: they stay,
  // after the given ones. A photo present here, or deleted, was left out on purpose.
  for (const auto& id : stored_ids) {
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    if (photo_exists(db, id) || photo_tombstoned(db, id)) continue;
    // With a, b and c stored and only c given, where a is present and b is unknown here, the
    // result is c, b: a was removed and b is retained.
    ids.push_back(id);
  }
  // Order is part of the comparison, so moving a photo within the list is written although the ids
  // are the same.
  if (same_head && ids == stored_ids) return false;
  auto written = db.execute(
      "UPDATE clinical_cases SET title = ?2, specialty_id = ?3, photo_ids = ?4 WHERE id = ?1",
      {p.case_id, title, specialty, photo_ids_to_json(ids)});
  if (!written) return fail("Erreur modification cas clinique: " + written.error());
  return true;
}

}  // namespace

// Trims the ids and drops blank and repeated ones, keeping the first place of each: " a", "b", "a
// " become a, b. The order is preserved because it is the order in which the photos are stored and
// shown.
std::vector<std::string> normalize_photo_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& raw : ids) {
    const std::string_view id = trim_unicode(raw);
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.emplace_back(id);
  }
  return out;
}

// Sorting by j.key, the array index, returns the ids in their stored order. Elements that are not
// text are skipped, and an unknown case gives an empty list rather than an error.
Result<std::vector<std::string>> clinical_case_photo_ids(sql::Db& db, const std::string& case_id) {
  // A stored list that is not a JSON array reads as an empty one, here and in the count below.
  return db.query_all(
      "SELECT j.value FROM clinical_cases cc, json_each(CASE WHEN json_valid(cc.photo_ids) AND "
      "json_type(cc.photo_ids) = 'array' THEN cc.photo_ids ELSE '[]' END) j "
      "WHERE cc.id = ?1 AND j.type = 'text' ORDER BY j.key",
      {case_id}, [](const sql::Row& r) { return r.get<std::string>(0); });
}

// Without a speciality, ?1 is NULL and its condition holds for every case; both filters combine
// when given. The photo count covers only photos that exist here, which matches the list
// read_clinical_case shows rather than the length of the column.
Result<json> query_clinical_cases(sql::Db& db, const std::optional<std::string>& specialty_id,
                                  const std::optional<std::string>& case_ids_json) {
  // The id list gets a statement of its own, so that SQLite looks the cases up by key.
  std::string sql =
      "SELECT cc.id, cc.title, cc.specialty_id, cc.created_at, cc.updated_at, "
      "(SELECT COUNT(*) FROM json_each(CASE WHEN json_valid(cc.photo_ids) AND "
      "json_type(cc.photo_ids) = 'array' THEN cc.photo_ids ELSE '[]' END) j "
      "WHERE EXISTS (SELECT 1 FROM photos p WHERE p.id = j.value)) AS photos_count "
      "FROM clinical_cases cc WHERE (?1 IS NULL OR cc.specialty_id = ?1) ";
  // The ?2 placeholder exists only with this clause, so the number of values bound below depends
  // on the same condition; the two must change together.
  if (case_ids_json) sql += "AND cc.id IN (SELECT value FROM json_each(?2)) ";
  sql += "ORDER BY cc.created_at DESC";
  auto st = db.prepare(sql);
  if (!st) return fail("Erreur préparation clinical_case_list: " + st.error());
  ZV_TRY_VOID(case_ids_json ? st->bind_all({specialty_id, case_ids_json})
                            : st->bind_all({specialty_id}));
  json out = json::array();
  // Rows are gathered until the statement ends. An error in stepping or reading returns at once,
  // so no partial list is passed off as complete.
  while (true) {
    ZV_TRY(bool has_row, st->step());
    if (!has_row) return out;
    ZV_TRY(json row, read_clinical_case_list_row(st->row()));
    out.push_back(std::move(row));
  }
}

// Checks title, photos and speciality in that order, and the first failure decides the message.
// The ids are stored without checking that their photos exist, so a case may name photos that
// reading it will not show. Only the new id is returned; the timestamps are not set by this
// insert.
Result<std::string> clinical_case_create(CatalogState& state, const CreateClinicalCaseParams& p) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  const std::string title(trim_unicode(p.title));
  if (title.empty()) return fail(kTitleEmpty);
  const std::vector<std::string> ids = normalize_photo_ids(p.photo_ids);
  if (ids.empty()) return fail(kNoPhoto);
  const std::string specialty(trim_unicode(p.specialty_id));
  if (specialty.empty()) return fail(kNoSpeciality);
  const std::string id = new_case_id();
  auto inserted = (*guard)->conn.execute(
      "INSERT INTO clinical_cases (id, title, specialty_id, photo_ids) VALUES (?1, ?2, ?3, ?4)",
      {id, title, specialty, photo_ids_to_json(ids)});
  if (!inserted) return fail("Erreur création cas clinique: " + inserted.error());
  return id;
}

Result<json> clinical_case_list(CatalogState& state,
                                const std::optional<std::string>& specialty_id) {
  // The span opens before the lock is requested, so waiting for another operation falls within it;
  // mark_locked then follows directly once the lock is held.
  settings::perf_span span("clinical_case_list");
  ZV_TRY(auto guard, lock_open_catalog(state));
  span.mark_locked();
  return query_clinical_cases((*guard)->conn, specialty_id, std::nullopt);
}

Result<json> clinical_case_get(CatalogState& state, const std::string& case_id) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  return read_clinical_case((*guard)->conn, case_id);
}

Result<json> clinical_case_update(CatalogState& state, const UpdateClinicalCaseParams& p) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  // Whether anything was written is not passed on: an unchanged case is read back like a changed
  // one. The lock is still held, so the answer cannot include another operation's later edit.
  ZV_TRY_VOID(update_clinical_case(db, p));
  return read_clinical_case(db, p.case_id);
}

// The number of removed rows is not looked at, so deleting a case that is already gone succeeds.
Status clinical_case_delete(CatalogState& state, const std::string& case_id) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  auto deleted = (*guard)->conn.execute("DELETE FROM clinical_cases WHERE id = ?1", {case_id});
  if (!deleted) return fail("Erreur suppression cas clinique: " + deleted.error());
  return {};
}

}  // namespace zv::catalog
