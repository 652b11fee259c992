// Moving photos to another patient: their files go to the target session's folders, their rows
// are re-pointed, and source sessions left without photos are deleted.
//
// Rows and files must agree whatever happens, a kill included: every stored path is checked
// before anything moves; each file first gets its new name beside the old one, the row then
// names the new ones, and only then the old names go. An original that another photo still
// names keeps its old name.
#include <set>
#include <system_error>

#include "zelvio/catalog/patients/sessions.h"
#include "zelvio/catalog/photos/photo_paths.h"
#include "zelvio/catalog/photos/photo_record.h"
#include "zelvio/catalog/photos/photo_record_ops.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/store/cleanup.h"
#include "zelvio/catalog/store/containment.h"
#include "zelvio/catalog/store/photo_files.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/core/test_seams.h"
#include "zelvio/core/uuid.h"

namespace zv::catalog {

namespace {

using Text = std::optional<std::string>;

// A photo about to move: its session and its files.
struct MovingPhoto {
  std::string session_id;
  PhotoFiles files;
};

Result<MovingPhoto> read_moving_photo(sql::Db& db, const std::string& id) {
  return db.query_row(
      fmt::format("SELECT session_id, {}, 0 FROM photos WHERE id = ?", photo_file_columns()), {id},
      [](const sql::Row& r) -> Result<MovingPhoto> {
        MovingPhoto f;
        ZV_TRY(f.session_id, r.get<std::string>(0));
        ZV_TRY(f.files, read_photo_files_at(r, 1));
        return f;
      });
}

// Every file path of the row lies inside the catalogue; the refusal names the first that does not.
Status check_inside(const fs::path& root, const MovingPhoto& f) {
  for (const Text* t : {&f.files.raw_path, &f.files.proxy_path, &f.files.thumb_path})
    if (*t && !(*t)->empty()) ZV_TRY_VOID(resolve_inside_root(root, **t));
  return {};
}

// Whether another photo row (in the trash or not) names the same stored file. When it cannot be
// told, copying keeps the other photo's file in any case.
bool shared_with_other_photo(sql::Db& db, const std::string& id, const std::string& stored) {
  auto n = photos_naming(db, stored, NamedAs::AnyFile, id);
  return !n || *n > 0;
}

// One file of a photo placed under its new name. The old name goes only once the row names
// the new one, so a kill at any moment leaves the row with all its files.
struct PlacedFile {
  Text stored;                     // the new stored text, none when there was no file
  std::optional<fs::path> placed;  // the new name, removed again if the move is abandoned
  std::optional<fs::path> old;     // the old name, removed once the row is updated
};

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec)
    ZV_WARN(kPhotosLog, "Fichier resté sur le disque {} : {}", p.string(), error_code_text(ec));
}

// One file of a photo into `folder`; `keep_source` leaves the old name to another photo. A file
// already in that folder stays as it is. With a `record`, both names are written down first.
Result<PlacedFile> place_photo_file(const Text& stored, const fs::path& folder,
                                    const fs::path& root, bool keep_source,
                                    LongWriteRecord* record) {
  if (!stored || stored->empty()) return PlacedFile{};
  ZV_TRY(const fs::path source, resolve_inside_root(root, *stored));
  std::error_code ec;
  const fs::file_status status = fs::status(source, ec);
  if (ec || !fs::exists(status)) return PlacedFile{};
  // A row naming a folder (a patient's, a session's) must not carry it away.
  if (!fs::is_regular_file(status)) return fail("Pas un fichier: " + *stored);
  const fs::path name = source.filename();
  if (name.empty()) return fail("Pas de nom de fichier: " + *stored);
  if (source.parent_path().lexically_normal() == folder.lexically_normal())
    return PlacedFile{stored, std::nullopt, std::nullopt};
  fs::path dest = folder / name;
  if (fs::exists(fs::symlink_status(dest, ec))) {
    const std::string ext = name.extension().string();
    dest = folder / (name.stem().string() + "_" + uuid_v4().substr(0, 8) + ext);
  }
  if (record) ZV_TRY_VOID(record->will_check({dest, source}));
  if (auto placed = link_or_copy_file(source, dest); !placed)
    return fail("Erreur copie fichier " + *stored + " -> " + dest.string() + ": " + placed.error());
  test_seams::slow_file_step();
  PlacedFile out{stored_text(root, dest), dest, std::nullopt};
  if (!keep_source) out.old = source;
  return out;
}

struct TargetFolders {
  fs::path raw, proxy, thumbs;
};

TargetFolders session_targets(const fs::path& media_path, const std::string& patient_id,
                              const std::string& session_id) {
  return {session_folder(media_path, patient_id, session_id, SessionFolder::Raw),
          session_folder(media_path, patient_id, session_id, SessionFolder::Proxy),
          session_folder(media_path, patient_id, session_id, SessionFolder::Thumbs)};
}

void abandon(const std::vector<PlacedFile>& placed) {
  for (const auto& p : placed)
    if (p.placed) remove_quietly(*p.placed);
}

// Gives the three files of one photo their names in `to`; on failure the new names go again.
// `missing_kept`: a file that is not there keeps its stored text (it may still be on its way).
Result<std::vector<PlacedFile>> place_photo_files(sql::Db& db, const fs::path& root,
                                                  const std::string& id, const MovingPhoto& f,
                                                  const TargetFolders& to, bool missing_kept,
                                                  LongWriteRecord* record = nullptr) {
  std::vector<PlacedFile> placed;
  const std::pair<const Text*, const fs::path*> files[3] = {{&f.files.raw_path, &to.raw},
                                                            {&f.files.proxy_path, &to.proxy},
                                                            {&f.files.thumb_path, &to.thumbs}};
  for (const auto& [stored, folder] : files) {
    const bool keep = *stored && !(*stored)->empty() && shared_with_other_photo(db, id, **stored);
    auto r = place_photo_file(*stored, *folder, root, keep, record);
    if (!r) {
      abandon(placed);
      return std::move(r).take_error();
    }
    if (missing_kept && !r->stored) r->stored = *stored;
    placed.push_back(std::move(*r));
  }
  return placed;
}

// Places the three files of one photo, re-points its row, then drops the old names; on any
// failure before the row changed, the new names go and the row is left as it was.
Status move_one_photo(sql::Db& db, const fs::path& root, const std::string& id,
                      const MovingPhoto& f, const TargetFolders& to,
                      const std::string& target_session, LongWriteRecord& record) {
  ZV_TRY(auto placed, place_photo_files(db, root, id, f, to, false, &record));
  auto updated = db.execute(
      "UPDATE photos SET session_id = ?1, raw_path = ?2, proxy_path = ?3, thumb_path = ?4, "
      "cached_thumbnail_path = ?5, sync_status = 'pending' WHERE id = ?6",
      {target_session, placed[0].stored, placed[1].stored, placed[2].stored,
       f.files.cached_thumbnail_path, id});
  if (!updated) {
    abandon(placed);
    return fail("Erreur mise à jour photo " + id + ": " + updated.error());
  }
  for (const auto& p : placed)
    if (p.old) {
      remove_quietly(*p.old);
      test_seams::slow_file_step();
    }
  return {};
}

// The session that receives the photos, created when none is given; its folders exist after.
Result<std::string> establish_target_session(CatalogManager& m, const std::string& patient_id,
                                             const Text& session_id, const Text& title,
                                             const Text& specialty_id) {
  sql::Db& db = m.conn;
  std::string target;
  if (!session_id) {
    // The folders are made only for plain ids: refuse before the row is written.
    if (!is_plain_component(patient_id))
      return fail("Erreur création dossiers session: Identifiant de dossier invalide : " +
                  patient_id);
    target = uuid_v4();
    auto inserted = db.execute(
        "INSERT INTO sessions (id, patient_id, title, specialty_id) VALUES (?1, ?2, ?3, ?4)",
        {target, patient_id, title ? *title : default_session_title(), specialty_id});
    if (!inserted) return fail("Erreur création session cible: " + inserted.error());
    ZV_INFO(kPhotosLog, "Nouvelle session créée: {} pour patient {}", target, patient_id);
  } else {
    target = *session_id;
    auto owner =
        db.query_value<std::string>("SELECT patient_id FROM sessions WHERE id = ?", {target});
    if (!owner) return fail("Session cible non trouvée");
    if (*owner != patient_id) return fail("La session cible n'appartient pas au patient cible");
    if (specialty_id) {
      auto r = db.execute(
          "UPDATE sessions SET specialty_id = ?1, updated_at = datetime('now') WHERE id = ?2 "
          "AND specialty_id IS NULL",
          {*specialty_id, target});
      if (!r) return fail("Erreur spécialité session cible: " + r.error());
    }
  }
  // An existing session may have lost its folders; files must never move into nowhere.
  auto dirs = ensure_session_dirs(m, patient_id, target);
  if (!dirs) return fail("Erreur création dossiers session: " + dirs.error());
  return target;
}

// Sessions that no photo row (in the trash or not) refers to any more are deleted: the user
// moved photos, he threw no session away. As a purge does it, the row goes first (its
// tombstone tells the other workstations), then the folders, and only those left empty: a
// file still there belongs to none of the moved photos, and is not ours to destroy.
Status delete_emptied_sessions(CatalogManager& m, const std::set<std::string>& sessions) {
  sql::Db& db = m.conn;
  for (const auto& sid : sessions) {
    auto n =
        db.query_value<std::int32_t>("SELECT COUNT(*) FROM photos WHERE session_id = ?", {sid});
    if (!n || *n != 0) continue;
    auto patient =
        db.query_value<std::string>("SELECT patient_id FROM sessions WHERE id = ?", {sid});
    auto r = db.execute("DELETE FROM sessions WHERE id = ?", {sid});
    if (!r) return fail("Erreur suppression session vide: " + r.error());
    if (patient && is_plain_component(*patient) && is_plain_component(sid)) {
      const fs::path folder = session_folder(m.config.media_path, *patient, sid);
      std::error_code ec;
      const bool had = fs::exists(fs::symlink_status(folder, ec));
      tidy_session_folders(m.config.media_path, *patient, sid);
      if (had && !fs::exists(fs::symlink_status(folder, ec)))
        ZV_INFO(kPhotosLog, "Dossier session vide supprimé: {}", folder.string());
      else if (had)
        ZV_WARN(kPhotosLog, "Dossier session conservé, il contient encore des fichiers: {}",
                folder.string());
    }
    ZV_INFO(kPhotosLog, "Session source vide {} supprimée", sid);
  }
  return {};
}

}  // namespace

Result<std::vector<fs::path>> place_photo_files_in_own_session(sql::Db& db, const fs::path& root,
                                                               const fs::path& media_path,
                                                               const std::string& photo_id,
                                                               LongWriteRecord& record) {
  ZV_TRY(const MovingPhoto f, read_moving_photo(db, photo_id));
  ZV_TRY(
      const std::string patient,
      db.query_value<std::string>("SELECT patient_id FROM sessions WHERE id = ?", {f.session_id}));
  ZV_TRY_VOID(check_inside(root, f));
  ZV_TRY_VOID(create_session_folders(media_path, patient, f.session_id));
  ZV_TRY(auto placed,
         place_photo_files(db, root, photo_id, f,
                           session_targets(media_path, patient, f.session_id), true, &record));
  std::vector<fs::path> old;
  if (placed[0].stored == f.files.raw_path && placed[1].stored == f.files.proxy_path &&
      placed[2].stored == f.files.thumb_path)
    return old;
  auto updated =
      db.execute("UPDATE photos SET raw_path = ?1, proxy_path = ?2, thumb_path = ?3 WHERE id = ?4",
                 {placed[0].stored, placed[1].stored, placed[2].stored, photo_id});
  if (!updated) {
    abandon(placed);
    return fail("Erreur mise à jour photo " + photo_id + ": " + updated.error());
  }
  for (const auto& p : placed)
    if (p.old) old.push_back(*p.old);
  return old;
}

ordered_json MoveToPatientResult::to_json() const {
  ordered_json j;
  j["movedCount"] = moved_count;
  j["sessionId"] = session_id;
  j["targetPatientName"] = target_patient_name;
  return j;
}

Result<MoveToPatientResult> photo_move_to_patient(CatalogState& state,
                                                  const std::vector<std::string>& photo_ids,
                                                  const std::string& target_patient_id,
                                                  const Text& target_session_id,
                                                  const Text& new_session_title,
                                                  const Text& specialty_id) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  CatalogManager& m = **guard;
  sql::Db& db = m.conn;
  const fs::path root = m.config.root_path;
  if (photo_ids.empty()) return fail("Aucune photo à déplacer");
  auto name = db.query_value<std::string>("SELECT nom || ' ' || prenom FROM patients WHERE id = ?",
                                          {target_patient_id});
  if (!name) return fail("Patient cible non trouvé");
  // Stored paths come from rows anyone may have written: all are checked before anything is
  // created or moved.
  bool any_photo = false;
  for (const auto& id : photo_ids) {
    auto f = read_moving_photo(db, id);
    if (!f) continue;  // skipped with a warning below
    any_photo = true;
    if (auto inside = check_inside(root, *f); !inside)
      return fail("Erreur déplacement photo " + id + ": " + inside.error());
  }
  // No session is made for a move that moves nothing.
  if (!any_photo) {
    for (const auto& id : photo_ids) ZV_WARN(kPhotosLog, "Photo {} non trouvée, ignorée", id);
    return MoveToPatientResult{0, target_session_id.value_or(""), *name};
  }

  // Whichever of a file's two names no row names after a kill goes at the next opening; here,
  // at the end, whatever a failure left.
  ZV_TRY(LongWriteRecord record, LongWriteRecord::begin(m.config, std::nullopt));
  struct Finish {
    LongWriteRecord& record;
    CatalogManager& m;
    ~Finish() { record.finish(m); }
  } finish{record, m};
  ZV_TRY(const std::string target, establish_target_session(m, target_patient_id, target_session_id,
                                                            new_session_title, specialty_id));
  if (specialty_id)
    (void)db.execute(
        "UPDATE patients SET last_specialty_id = ?1, updated_at = datetime('now') WHERE id = ?2",
        {*specialty_id, target_patient_id});
  const TargetFolders to = session_targets(m.config.media_path, target_patient_id, target);

  MoveToPatientResult result{0, target, *name};
  std::set<std::string> sources;
  for (const auto& id : photo_ids) {
    auto f = read_moving_photo(db, id);
    if (!f) {
      ZV_WARN(kPhotosLog, "Photo {} non trouvée, ignorée: {}", id, f.error());
      continue;
    }
    sources.insert(f->session_id);
    ZV_TRY_VOID(move_one_photo(db, root, id, *f, to, target, record));
    ZV_INFO(kPhotosLog, "Photo {} déplacée vers session {}", id, target);
    ++result.moved_count;
  }
  ZV_TRY_VOID(delete_emptied_sessions(m, sources));
  ZV_INFO(kPhotosLog, "Déplacement terminé: {} photos vers patient {} (session {})",
          result.moved_count, result.target_patient_name, target);
  return result;
}

}  // namespace zv::catalog
