/*
 * Files X-ray copies from the bridge program's inbox under the patient they belong to, and tells
 * the page how it went. run_import filters the paths and hashes the files with no lock held, then,
 * under the catalogue lock, finds the patient, sets aside files already held and prepares the
 * session. The lock is released before the import itself runs. Copies are deleted last, so an
 * earlier failure leaves them in the inbox. import_romexis_files wraps this, and logs and emits
 * one event whatever the outcome.
 */
#include "zelvio/practice/romexis_import/romexis_import.h"

#include <sys/stat.h>

#include <filesystem>

#include "zelvio/catalog/patients/session_writes.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/catalog/photos/photo_paths.h"
#include "zelvio/catalog/schema/radios_speciality.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/log.h"
#include "zelvio/core/uuid.h"
#include "zelvio/host/paths.h"
#include "zelvio/imaging/hashes.h"
#include "zelvio/ingest/import_routine.h"
#include "zelvio/practice/vdds_push/records.h"

namespace zv::romexis_import {

namespace fs = std::filesystem;
using vdds_push::trimmed;

namespace {

constexpr const char* kTarget = "zelvio_lib::vdds_bridge";
// Serves both as the title written on new sessions and as the key that finds them again, so
// changing it makes sessions already created that day unfindable.
constexpr const char* kTitle = "Radios Romexis";

ordered_json or_null(const std::optional<std::string>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Only the bridge program's copies are taken: regular files (no link) directly inside the
// canonical inbox. Anything else is left alone, as a missing file would be.
std::vector<fs::path> inbox_files(const std::vector<std::string>& files) {
  std::vector<fs::path> out;
  auto data = host::app_local_data_dir();
  if (!data) return out;
  std::error_code ec;
  // Both this folder and each file's parent are resolved before they are compared, so a link
  // somewhere in the data path does not make them differ. A missing inbox gives an empty list.
  const fs::path inbox = fs::canonical(*data / "romexis-inbox", ec);
  if (ec) return out;
  for (const auto& f : files) {
    const fs::path p(f);
    if (!p.is_absolute() || !p.has_filename()) continue;
    struct stat st {};
    // lstat looks at the entry itself: a link placed in the inbox is seen as a link and skipped,
    // where stat would have reported its target.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const fs::path parent = fs::canonical(p.parent_path(), ec);
    // The parent must be the inbox itself, so a file in a subfolder is skipped, and so is a path
    // that leaves the inbox through "..".
    if (ec || parent != inbox) continue;
    out.push_back(parent / p.filename());
  }
  return out;
}

// The refusals of run_import are built here, so they carry null ids and zero counts even when the
// patient had already been found.
ImportResponse failure(const std::string& status, std::string message) {
  ImportResponse r;
  r.status = status;
  r.message = std::move(message);
  return r;
}

}  // namespace

ordered_json ImportResponse::to_json() const {
  ordered_json o;
  o["status"] = status;
  o["patient_id"] = or_null(patient_id);
  o["session_id"] = or_null(session_id);
  o["imported"] = imported;
  o["already"] = already;
  o["message"] = message;
  return o;
}

Result<RomexisPatientMatch> match_romexis_patient(sql::Db& db, const std::string& ext_id,
                                                  const std::string& birth) {
  const std::string number = trimmed(ext_id);
  // An empty number must not reach the query, where it could equal an empty external_id.
  if (number.empty()) return RomexisPatientMatch{Unmatched{}};
  // A row whose external_system is null, empty or one of the listed words does not count as
  // linked, even when its number is the same.
  ZV_TRY(auto st, db.prepare("SELECT id, date_naissance FROM patients\n"
                             "WHERE deleted_at IS NULL AND external_id = ?1\n"
                             "AND COALESCE(external_system, '') NOT IN ('', 'manual', 'internal', "
                             "'external')"));
  ZV_TRY_VOID(st.bind(1, number));
  std::vector<std::pair<std::string, std::optional<std::string>>> rows;
  while (true) {
    ZV_TRY(bool more, st.step());
    if (!more) break;
    auto id = st.row().get<std::string>(0);
    auto born = st.row().get<std::optional<std::string>>(1);
    if (id && born) rows.emplace_back(*id, *born);
  }
  if (rows.empty()) return RomexisPatientMatch{Unmatched{}};
  // Several patients with the number are refused outright; the birth date is not used to choose
  // between them.
  if (rows.size() > 1) return RomexisPatientMatch{Ambiguous{rows.size()}};
  const auto theirs = catalog::parse_iso_date_prefix(rows[0].second);
  std::optional<std::string> ours;
  const std::string b = trimmed(birth);
  // Only eight digits are understood: "19800215" becomes "1980-02-15". Any other form leaves ours
  // empty, and the dates are then not compared.
  if (b.size() == 8 && std::all_of(b.begin(), b.end(), [](char c) { return c >= '0' && c <= '9'; }))
    ours = b.substr(0, 4) + "-" + b.substr(4, 2) + "-" + b.substr(6, 2);
  if (theirs && ours && *theirs != *ours) return RomexisPatientMatch{BirthMismatch{}};
  return RomexisPatientMatch{Matched{rows[0].first}};
}

// Looks through all the patient's live sessions, not just today's. A database error answers false,
// so the file then goes on to the import.
bool romexis_file_already_imported(sql::Db& db, const std::string& patient_id,
                                   const std::string& name, const std::string& content_hash) {
  auto r = db.query_optional(
      "SELECT 1 FROM photos p JOIN sessions s ON s.id = p.session_id\n"
      "WHERE s.patient_id = ?1 AND p.original_filename = ?2 AND p.raw_content_hash = ?3\n"
      "AND p.deleted_at IS NULL AND s.deleted_at IS NULL LIMIT 1",
      {patient_id, name, content_hash}, [](const sql::Row& r) { return r.get<std::int64_t>(0); });
  return r && r->has_value();
}

Result<std::string> find_or_create_romexis_session(catalog::CatalogManager& m,
                                                   const std::string& patient_id) {
  sql::Db& db = m.conn;
  auto speciality = catalog::find_or_create_radios_speciality(db);
  // Both dates are taken in local time, as SQLite reads the stored time as UTC: at UTC+2, a
  // session created at 23:30 UTC belongs to the next day. The newest wins if there are several.
  auto found = db.query_optional(
      "SELECT id FROM sessions\n"
      "WHERE patient_id = ?1 AND title = ?2 AND deleted_at IS NULL\n"
      "AND date(created_at, 'localtime') = date('now', 'localtime')\n"
      "ORDER BY created_at DESC LIMIT 1",
      {patient_id, kTitle}, [](const sql::Row& r) { return r.get<std::string>(0); });
  if (found && *found) {
    if (speciality) (void)catalog::set_session_speciality_if_missing(db, **found, *speciality);
    return **found;
  }
  const std::string id = uuid_v4();
  if (auto ins = catalog::insert_session(db, id, patient_id, kTitle, speciality); !ins)
    return fail("création de la séance : " + ins.error());
  if (auto dirs = catalog::ensure_session_dirs(m, patient_id, id); !dirs)
    return fail("dossiers de la séance : " + dirs.error());
  ZV_INFO(kTarget, "[Romexis] séance « {} » créée {} pour le patient {}", kTitle, id, patient_id);
  return id;
}

namespace {

ImportResponse run_import(const host::App& app, catalog::CatalogState& state,
                          const ImportRequest& req) {
  const auto kept = inbox_files(req.files);
  if (kept.empty()) return failure("error", "aucun fichier reçu de Romexis");
  // Hashes before the lock: they read whole files.
  std::vector<std::optional<std::string>> hashes;
  // hashes runs parallel to kept, so an unreadable file still needs its empty entry. Without a
  // hash it cannot be recognised as present and goes to the import.
  for (const auto& p : kept) {
    auto h = imaging::compute_raw_content_hash(p);
    hashes.push_back(h ? std::optional<std::string>(*h) : std::nullopt);
  }
  ImportResponse out;
  std::string patient;
  std::optional<std::string> session;
  std::vector<std::string> to_import;
  std::vector<fs::path> present;
  {
    // The guard covers the match, the search for known files and the session's creation, which
    // requires the lock. It ends with this block, before import_files is handed the state.
    auto guard = catalog::lock_open_catalog(state);
    if (!guard) return failure("error", guard.error());
    catalog::CatalogManager& m = ***guard;
    auto match = match_romexis_patient(m.conn, req.ext_id, req.birth);
    if (!match) return failure("error", match.error());
    if (std::holds_alternative<Unmatched>(*match))
      return failure("unmatched",
                     "Aucun patient Zelvio relié au logiciel de gestion ne porte ce numéro. "
                     "Ouvrez d'abord le patient depuis le logiciel de gestion, puis renvoyez la "
                     "radio.");
    if (auto* a = std::get_if<Ambiguous>(&*match))
      return failure("ambiguous",
                     std::to_string(a->count) + " patients portent ce numéro : radio non rangée.");
    if (std::holds_alternative<BirthMismatch>(*match))
      return failure("birth_mismatch",
                     "Le numéro correspond à un patient, mais pas la date de naissance : radio "
                     "non rangée.");
    patient = std::get<Matched>(*match).patient_id;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (hashes[i] &&
          romexis_file_already_imported(m.conn, patient, kept[i].filename().string(), *hashes[i])) {
        ++out.already;
        present.push_back(kept[i]);
      } else {
        to_import.push_back(kept[i].string());
      }
    }
    // When every file is already present no session is looked up or created, and the answer's
    // session_id stays null.
    if (!to_import.empty()) {
      auto s = find_or_create_romexis_session(m, patient);
      if (!s) return failure("error", s.error());
      session = *s;
    }
  }
  std::vector<fs::path> held = present;
  if (!to_import.empty()) {
    std::vector<ingest::FileResult> outcomes;
    auto r = ingest::import_files(app, to_import, patient, *session, std::nullopt,
                                  std::string("romexis"), state, &outcomes);
    // Returns before any removal, so even the copies already known to the catalogue stay in the
    // inbox.
    if (!r) return failure("error", r.error());
    out.imported = r->size();
    // A file rejected as a duplicate of the session is held by the catalogue as well.
    for (const auto& o : outcomes)
      if (o.outcome != ingest::FileOutcome::Failed) held.push_back(o.path);
  }
  // Removal errors are ignored: the images are held by then, and a leftover copy does not change
  // the answer.
  for (const auto& p : held) {
    std::error_code ec;
    fs::remove(p, ec);
  }
  out.status = out.imported >= 1 ? "imported" : "already";
  out.patient_id = patient;
  out.session_id = session;
  return out;
}

}  // namespace

ImportResponse import_romexis_files(const host::App& app, const ImportRequest& req) {
  auto state = app.try_state<catalog::CatalogState>();
  ImportResponse out =
      state ? run_import(app, *state, req) : failure("error", catalog::kCatalogNotOpen);
  if (out.status == "error") ZV_ERROR(kTarget, "[Romexis] import impossible : {}", out.message);
  std::optional<std::string> label;
  if (out.patient_id && state) {
    // Locks afresh, which is possible because run_import has released its own guard. The label is
    // a convenience: if the lock or the query fails it is sent as null.
    if (auto guard = catalog::lock_open_catalog(*state)) {
      auto l = (**guard)->conn.query_value<std::string>(
          "SELECT TRIM(COALESCE(nom, '') || ' ' || COALESCE(prenom, '')) FROM patients WHERE id = "
          "?1",
          {*out.patient_id});
      if (l) label = *l;
    }
  }
  // The event uses camelCase keys where to_json uses snake_case, so a new field has to be added to
  // both. Refusals are emitted too.
  ordered_json ev;
  ev["status"] = out.status;
  ev["patientId"] = or_null(out.patient_id);
  ev["sessionId"] = or_null(out.session_id);
  ev["patientLabel"] = or_null(label);
  ev["imported"] = out.imported;
  ev["already"] = out.already;
  ev["message"] = out.message;
  (void)app.emit("romexis:imported", ev);
  // The Romexis number itself stays out of the log; only whether one was supplied is written.
  ZV_INFO(kTarget, "[Romexis] {} : {} importée(s), {} déjà présente(s), patient {} (rid {})",
          out.status, out.imported, out.already,
          out.patient_id ? "Some(\"" + *out.patient_id + "\")" : std::string("None"),
          req.romexis_id.empty() ? "-" : "fourni");
  return out;
}

}  // namespace zv::romexis_import
