// The listing of the trash and of its roots.
#include <algorithm>
#include <map>
#include <system_error>

#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/store/containment.h"
#include "zelvio/catalog/store/trash.h"
#include "zelvio/core/log.h"

namespace zv::catalog {

namespace {

constexpr const char* kLog = "zelvio_lib::catalog::commands";

// A root of the trash, its table's alias given. The "+" keeps the large partial index of
// trashed rows out, so that the one of rows with a root (the trash's roots and their rows
// alone) serves the listing.
std::string root_condition(const std::string& alias) {
  // The alias comes with its dot ("s.") or empty. Only the row a gesture was aimed at has its own
  // id as deleted_root: a session trashed along with its patient holds the patient's id there and
  // is not listed as an entry.
  return "+" + alias + "deleted_at IS NOT NULL AND " + alias + "deleted_root IS NOT NULL AND " +
         alias + "deleted_root = " + alias + "id";
}

// Numbers keep their type and everything outside the three cases, NULL included, becomes JSON
// null. This matters for the names: SQL's || gives NULL as soon as one side is NULL, so a patient
// without a first name has a null label here.
json to_json_value(const sql::Value& v) {
  switch (v.type()) {
    case sql::Value::Type::Integer:
      return std::get<std::int64_t>(v.v);
    case sql::Value::Type::Real:
      return std::get<double>(v.v);
    case sql::Value::Type::Text:
      return std::get<std::string>(v.v);
    default:
      return nullptr;
  }
}

// Rows per root id, counted in one pass: deleted_root has no index, and a sub-select per
// entry would scan the table once per root.
Result<std::map<std::string, std::int64_t>> count_by_root(sql::Db& db, const char* table) {
  // Counts the rows that went with each gesture, not all those inside the root. If a patient has
  // three sessions and one was trashed earlier on its own, that one keeps its own root, and the
  // patient's entry shows two.
  ZV_TRY(auto rows,
         db.query_all(std::string("SELECT deleted_root, COUNT(*) FROM ") + table +
                          " WHERE deleted_root IS NOT NULL GROUP BY deleted_root",
                      {}, [](const sql::Row& r) -> Result<std::pair<std::string, std::int64_t>> {
                        ZV_TRY(auto id, r.get<std::string>(0));
                        ZV_TRY(auto n, r.get<std::int64_t>(1));
                        return std::pair{std::move(id), n};
                      }));
  return std::map<std::string, std::int64_t>(rows.begin(), rows.end());
}

// A root with no rows of this table has no group in the query, hence no key in the map: that reads
// as 0.
std::int64_t count_of(const std::map<std::string, std::int64_t>& m, const std::string& id) {
  auto it = m.find(id);
  return it == m.end() ? 0 : it->second;
}

// Picks the picture to show for a trashed photo: the cached thumbnail if its path resolves inside
// the cache folder and the file is there, otherwise the stored thumbnail, otherwise null. A path
// that cannot be resolved inside its folder is passed over without failing the listing.
json thumb_for(const fs::path& root, const std::optional<fs::path>& cache_dir,
               const std::optional<std::string>& thumb, const std::optional<std::string>& cached) {
  if (cached && !cached->empty() && cache_dir) {
    if (auto p = resolve_inside_root(*cache_dir, *cached)) {
      std::error_code ec;
      // With the error_code overload a disk error does not throw; it reads as a missing file and
      // leads to the fallback below.
      if (fs::exists(*p, ec)) return p->string();
      ZV_DEBUG(kLog, "[Thumbnail] cached_thumbnail_path absent du disque → repli: {}", p->string());
    }
  }
  if (thumb && !thumb->empty()) {
    // Only the location is checked here, not that the file exists, so the caller can receive the
    // path of a missing thumbnail.
    if (auto p = resolve_inside_root(root, *thumb)) return p->string();
  }
  return nullptr;
}

Status append_patients(sql::Db& db, const std::map<std::string, std::int64_t>& sessions,
                       const std::map<std::string, std::int64_t>& photos, std::vector<json>& out) {
  // Both count maps are looked up by patient id, since rows trashed with a patient carry that id
  // as deleted_root, whether they are sessions or photos.
  ZV_TRY(auto rows, db.query_all("SELECT id, nom || ' ' || prenom, deleted_at FROM patients "
                                 "WHERE " +
                                     root_condition(""),
                                 {}, [&](const sql::Row& r) -> Result<json> {
                                   ZV_TRY(auto id, r.get<std::string>(0));
                                   // Label and date are read as raw values, so that a NULL in them
                                   // ends as JSON null in the entry.
                                   ZV_TRY(auto label, r.get<sql::Value>(1));
                                   ZV_TRY(auto at, r.get<sql::Value>(2));
                                   return json{{"kind", "patient"},
                                               {"id", id},
                                               {"label", to_json_value(label)},
                                               {"deletedAt", to_json_value(at)},
                                               {"sessionCount", count_of(sessions, id)},
                                               {"photoCount", count_of(photos, id)}};
                                 }));
  out.insert(out.end(), rows.begin(), rows.end());
  return Status{};
}

Status append_sessions(sql::Db& db, const std::map<std::string, std::int64_t>& photos,
                       std::vector<json>& out) {
  // The patient's name comes from a sub-select and not a join, so a session whose patient row is
  // missing is still listed, with a null patientLabel. The sub-select does not look at deleted_at:
  // a patient who is also in the trash still gives a name. COALESCE replaces a NULL title only; an
  // empty one stays empty.
  ZV_TRY(auto rows,
         db.query_all("SELECT s.id, COALESCE(s.title, 'Séance'), s.deleted_at, "
                      "(SELECT p.nom || ' ' || p.prenom FROM patients p WHERE p.id = s.patient_id) "
                      "FROM sessions s WHERE " +
                          root_condition("s."),
                      {}, [&](const sql::Row& r) -> Result<json> {
                        ZV_TRY(auto id, r.get<std::string>(0));
                        ZV_TRY(auto label, r.get<sql::Value>(1));
                        ZV_TRY(auto at, r.get<sql::Value>(2));
                        ZV_TRY(auto patient, r.get<sql::Value>(3));
                        return json{{"kind", "session"},
                                    {"id", id},
                                    {"label", to_json_value(label)},
                                    {"deletedAt", to_json_value(at)},
                                    {"patientLabel", to_json_value(patient)},
                                    {"photoCount", count_of(photos, id)}};
                      }));
  out.insert(out.end(), rows.begin(), rows.end());
  return Status{};
}

Status append_photos(CatalogManager& m, const std::optional<fs::path>& cache_dir,
                     std::vector<json>& out) {
  const fs::path root = m.config.root_path;
  // Patient and session names are sub-selects for the same reason as in append_sessions: no photo
  // drops out of the list because a row above it is missing. The callback reads columns by
  // position, so a column added to the SELECT in any place but the end shifts the indexes below.
  ZV_TRY(auto rows,
         m.conn.query_all(
             "SELECT ph.id, COALESCE(ph.original_filename, 'Photo'), ph.deleted_at, "
             "(SELECT p.nom || ' ' || p.prenom FROM sessions s JOIN patients p "
             "ON p.id = s.patient_id WHERE s.id = ph.session_id), "
             "ph.thumb_path, ph.cached_thumbnail_path, "
             "(SELECT COALESCE(s.title, 'Séance') FROM sessions s WHERE s.id = ph.session_id) "
             "FROM photos ph WHERE " +
                 root_condition("ph."),
             {}, [&](const sql::Row& r) -> Result<json> {
               ZV_TRY(auto id, r.get<std::string>(0));
               ZV_TRY(auto label, r.get<sql::Value>(1));
               ZV_TRY(auto at, r.get<sql::Value>(2));
               ZV_TRY(auto patient, r.get<sql::Value>(3));
               ZV_TRY(auto thumb, r.get<std::optional<std::string>>(4));
               ZV_TRY(auto cached, r.get<std::optional<std::string>>(5));
               ZV_TRY(auto session, r.get<sql::Value>(6));
               return json{{"kind", "photo"},
                           {"id", id},
                           {"label", to_json_value(label)},
                           {"deletedAt", to_json_value(at)},
                           {"patientLabel", to_json_value(patient)},
                           {"sessionLabel", to_json_value(session)},
                           {"thumbPath", thumb_for(root, cache_dir, thumb, cached)}};
             }));
  out.insert(out.end(), rows.begin(), rows.end());
  return Status{};
}

}  // namespace

// Builds one JSON array of patients, sessions and photos, latest deletion first. The counts are
// read once before the entries and shared by them; the first query that fails ends the listing
// with its error.
Result<json> trash_list(CatalogManager& m, const std::optional<fs::path>& cache_dir) {
  ZV_TRY(auto session_counts, count_by_root(m.conn, "sessions"));
  ZV_TRY(auto photo_counts, count_by_root(m.conn, "photos"));
  std::vector<json> entries;
  ZV_TRY_VOID(append_patients(m.conn, session_counts, photo_counts, entries));
  ZV_TRY_VOID(append_sessions(m.conn, photo_counts, entries));
  ZV_TRY_VOID(append_photos(m, cache_dir, entries));
  // The sort works on pairs of date and position, so that the JSON objects are not shuffled around
  // while sorting. trash_put writes the dates with datetime('now'), whose text runs from year down
  // to second, so comparing strings compares times. An entry without a text date gets an empty key
  // and ends up last.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& at = entries[i]["deletedAt"];
    keys.emplace_back(at.is_string() ? at.get<std::string>() : std::string(), i);
  }
  // Only the dates are compared. Entries of the same second therefore keep the order in which they
  // were appended: patients, then sessions, then photos.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  json out = json::array();
  // Each position occurs once in keys, so no entry is moved from twice.
  for (const auto& [k, i] : keys) out.push_back(std::move(entries[i]));
  return out;
}

// Returns the ids of the roots table by table, in the order of kContainedTables. They are
// collected in full before returning, so a caller can delete rows while walking the list without a
// query still open on them.
Result<std::vector<std::string>> list_trash_roots(CatalogManager& m, bool expired) {
  // The limit is computed by SQLite's own clock, as the deletion dates are, so both sides are in
  // UTC. The comparison is strict: a root exactly kTrashRetentionDays old is kept for now.
  const std::string extra =
      expired ? fmt::format("AND deleted_at < datetime('now', '-{} days')", kTrashRetentionDays)
              : std::string();
  std::vector<std::string> ids;
  for (const ContainedTable& t : kContainedTables) {
    ZV_TRY(auto rows,
           m.conn.query_all("SELECT id FROM " + std::string(t.table) + " WHERE " +
                                root_condition("") + " " + extra,
                            {}, [](const sql::Row& r) { return r.get<std::string>(0); }));
    ids.insert(ids.end(), rows.begin(), rows.end());
  }
  return ids;
}

}  // namespace zv::catalog
