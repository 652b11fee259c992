/*
 * Finds patients by name and birth date in one scan of the patients table followed by a counting
 * pass over the rows kept. The query is folded once, and each row's names are folded the same way
 * and compared for equality, so SQL does no name matching. Kept rows carry their folded names
 * along until the sort, which needs them as keys. match_patients_by_name works on a connection
 * whose lock the caller already holds; patient_search_by_name is the entry that takes the lock
 * itself and turns the matches into JSON.
 */
#include "zelvio/catalog/patients/name_matching.h"

#include <algorithm>

#include "row_json.h"
#include "zelvio/catalog/patients/patients.h"
#include "zelvio/catalog/store/catalog_manager.h"

namespace zv::catalog {

namespace {

// An unreadable date on either side counts as Missing, not Different, so it does not speak against
// a match. With the query key "1980-05-12", a stored "1980-05-12T08:30" gives Same, "1981-05-12"
// gives Different, and "12/05/1980" gives Missing.
DateRelation relate(const std::optional<std::string>& query_key,
                    const std::optional<std::string>& stored) {
  if (!query_key) return DateRelation::Missing;
  const auto key = parse_iso_date_prefix(stored);
  if (!key) return DateRelation::Missing;
  return *key == *query_key ? DateRelation::Same : DateRelation::Different;
}

int rank(const PatientCandidate& c) {
  // Without both names a row is only ever kept for one name and the same date, so its date needs
  // no look here. It comes before a full name match whose date differs, which gets 3.
  if (!c.same_names) return 2;
  switch (c.date_relation) {
    case DateRelation::Same:
      return 0;
    case DateRelation::Missing:
      return 1;
    case DateRelation::Different:
      return 3;
  }
  return 3;
}

// Keeps the folded names beside the match so that the sort does not fold them again at each
// comparison.
struct Judged {
  PatientCandidate c;
  std::string folded_nom, folded_prenom;
};

// The view points into SQLite's own buffer and holds only until the statement steps, resets or is
// finalized; copy it to keep it. The text is fetched before its byte count, so that the count is
// that of the UTF-8 form.
std::optional<std::string_view> column_text(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return std::string_view(p ? p : "", std::size_t(sqlite3_column_bytes(st, i)));
}

// The columns that only a retained patient needs.
Status read_details(const sql::Row& r, PatientCandidate& c) {
  // Indexes follow the column order of the SELECT in match_patients_by_name. Columns 1 and 2, the
  // names, are left to the caller, which turns their NULL into "".
  ZV_TRY(c.id, r.get<std::string>(0));
  ZV_TRY(c.date_naissance, r.get<std::optional<std::string>>(3));
  ZV_TRY(c.email, r.get<std::optional<std::string>>(4));
  ZV_TRY(c.telephone, r.get<std::optional<std::string>>(5));
  ZV_TRY(c.external_id, r.get<std::optional<std::string>>(6));
  ZV_TRY(c.external_system, r.get<std::optional<std::string>>(7));
  ZV_TRY(c.sync_status, r.get<std::optional<std::string>>(8));
  ZV_TRY(c.created_at, r.get<std::optional<std::string>>(9));
  ZV_TRY(c.updated_at, r.get<std::optional<std::string>>(10));
  return {};
}

}  // namespace

const char* date_relation_text(DateRelation d) {
  switch (d) {
    case DateRelation::Same:
      return "same";
    case DateRelation::Missing:
      return "missing";
    case DateRelation::Different:
      return "different";
  }
  return "missing";
}

ordered_json PatientCandidate::to_json() const {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the answer.
  ordered_json o;
  o["id"] = id;
  o["nom"] = nom;
  o["prenom"] = prenom;
  o["dateNaissance"] = opt_json<json>(date_naissance);
  o["email"] = opt_json<json>(email);
  o["telephone"] = opt_json<json>(telephone);
  o["externalId"] = opt_json<json>(external_id);
  o["externalSystem"] = opt_json<json>(external_system);
  o["syncStatus"] = opt_json<json>(sync_status);
  o["createdAt"] = opt_json<json>(created_at);
  o["updatedAt"] = opt_json<json>(updated_at);
  o["sameNames"] = same_names;
  o["dateRelation"] = date_relation_text(date_relation);
  o["sessionCount"] = session_count;
  o["photoCount"] = photo_count;
  return o;
}

Result<std::vector<PatientCandidate>> match_patients_by_name(
    sql::Db& db, const std::string& nom, const std::string& prenom,
    const std::optional<std::string>& date_naissance, bool candidates) {
  const std::string q_nom = fold_name(nom);
  const std::string q_prenom = fold_name(prenom);
  const auto q_date = parse_iso_date_prefix(date_naissance);
  // Kept apart from q_date because exact mode treats them differently: a blank date lifts the date
  // condition, while a text such as "12/05/1980" is not blank yet gives no key, so exact mode then
  // keeps nobody.
  const bool date_blank = !date_naissance || trim_unicode(*date_naissance).empty();
  // Without this, a query with two empty names would equal every patient whose names fold to
  // nothing.
  const bool has_name = !q_nom.empty() || !q_prenom.empty();

  ZV_TRY(auto st, db.prepare("SELECT id, nom, prenom, date_naissance, email, telephone, "
                             "external_id, external_system, sync_status, created_at, updated_at, "
                             "COALESCE(is_demo, 0) FROM patients WHERE deleted_at IS NULL"));
  std::vector<Judged> kept;
  // Every patient is judged on its names and birth date read in place; the other columns are
  // copied out for the few that are retained.
  while (true) {
    ZV_TRY(bool has_row, st.step());
    if (!has_row) break;
    const sql::Row row = st.row();
    sqlite3_stmt* h = st.handle();
    // A NULL id ends the whole search with the column's error, even for a row that would not have
    // been kept.
    if (sqlite3_column_type(h, 0) == SQLITE_NULL) return row.get<std::string>(0).take_error();
    ZV_TRY(std::int64_t is_demo, row.get<std::int64_t>(11));
    if (candidates && is_demo != 0) continue;
    const std::string_view nom_text = column_text(h, 1).value_or("");
    const std::string_view prenom_text = column_text(h, 2).value_or("");
    std::string folded_nom = fold_name(nom_text);
    std::string folded_prenom = fold_name(prenom_text);
    const bool nom_agrees = folded_nom == q_nom;
    const bool prenom_agrees = folded_prenom == q_prenom;
    const bool same_names = has_name && nom_agrees && prenom_agrees;
    const auto date_text = column_text(h, 3);
    const DateRelation relation =
        relate(q_date, date_text ? std::optional<std::string>(*date_text) : std::nullopt);
    const bool same_date = relation == DateRelation::Same;
    // For Dupont, Jean, 1980-05-12, a stored Dupont, Jeanne with that date is kept in candidates
    // mode and dropped in exact mode. The emptiness tests stop an empty query name from agreeing
    // with an empty stored one. Each name is compared with its own column only, so swapped names
    // do not match.
    const bool keep = candidates
                          ? same_names || (same_date && ((nom_agrees && !q_nom.empty()) ||
                                                         (prenom_agrees && !q_prenom.empty())))
                          : same_names && (date_blank || same_date);
    if (!keep) continue;
    Judged j;
    j.c.nom = std::string(nom_text);
    j.c.prenom = std::string(prenom_text);
    ZV_TRY_VOID(read_details(row, j.c));
    j.c.same_names = same_names;
    j.c.date_relation = relation;
    j.folded_nom = std::move(folded_nom);
    j.folded_prenom = std::move(folded_prenom);
    kept.push_back(std::move(j));
  }

  // Prepared once and run again for each kept patient; ?1 stands in both subqueries but is bound
  // once. A photo counts only when its session is live too.
  ZV_TRY(auto counts,
         db.prepare("SELECT (SELECT COUNT(*) FROM sessions s WHERE s.patient_id = ?1 AND "
                    "s.deleted_at IS NULL), (SELECT COUNT(*) FROM photos ph JOIN sessions s ON "
                    "s.id = ph.session_id WHERE s.patient_id = ?1 AND s.deleted_at IS NULL AND "
                    "ph.deleted_at IS NULL)"));
  for (auto& j : kept) {
    // The statement must be reset before a new id can be bound to it.
    counts.reset();
    ZV_TRY_VOID(counts.bind(1, j.c.id));
    ZV_TRY(bool has_row, counts.step());
    if (!has_row) return fail(sql::kNoRows);
    ZV_TRY(j.c.session_count, counts.row().get<std::int64_t>(0));
    ZV_TRY(j.c.photo_count, counts.row().get<std::int64_t>(1));
  }

  // Names compare by the bytes of their folded form, and the id settles equal names so that the
  // order is repeatable. In exact mode the kept rows share rank and folded names, which leaves the
  // id to decide.
  std::stable_sort(kept.begin(), kept.end(), [](const Judged& a, const Judged& b) {
    const int ra = rank(a.c), rb = rank(b.c);
    if (ra != rb) return ra < rb;
    if (a.folded_nom != b.folded_nom) return a.folded_nom < b.folded_nom;
    if (a.folded_prenom != b.folded_prenom) return a.folded_prenom < b.folded_prenom;
    return a.c.id < b.c.id;
  });
  std::vector<PatientCandidate> out;
  out.reserve(kept.size());
  for (auto& j : kept) out.push_back(std::move(j.c));
  return out;
}

Result<ordered_json> patient_search_by_name(CatalogState& state, const std::string& nom,
                                            const std::string& prenom,
                                            const std::optional<std::string>& date_naissance,
                                            bool candidates) {
  // The guard lives until the return, so the scan, the counts and the JSON all happen under one
  // hold of the lock.
  ZV_TRY(auto guard, lock_open_catalog(state));
  ZV_TRY(auto found,
         match_patients_by_name((*guard)->conn, nom, prenom, date_naissance, candidates));
  ordered_json out = ordered_json::array();
  for (const auto& c : found) out.push_back(c.to_json());
  return out;
}

}  // namespace zv::catalog
