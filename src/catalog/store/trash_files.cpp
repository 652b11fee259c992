/*
 * Deletes from disk the files that photo rows name and, in the database, the hashtags and user
 * labels that lose their last photo. Each stored path is resolved inside its base folder first,
 * and the outcome is folded into a Removal value, so one failed file does not stop those after it.
 * The database half works in two steps around the caller's own deletion: put_on_photos reads while
 * the rows still exist, and drop_what_was_theirs_alone runs once they are gone, because its tests
 * look at the photos that remain.
 */
#include "trash_files.h"

#include <strings.h>

#include <system_error>

#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/store/unnamed_files.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/log.h"
#include "zelvio/core/test_seams.h"

namespace zv::catalog {

namespace {

constexpr const char* kLog = "zelvio_lib::catalog::commands";

Removal remove_file_at(const fs::path& path) {
  std::error_code ec;
  // The status of the path itself, not of what a symlink points to: a link to a folder is not
  // taken for a folder, and it is the link that goes, not its target.
  const auto st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) return Removal::Absent;
  // fs::remove would delete an empty folder as readily as a file, so folders are turned away
  // first.
  if (st.type() == fs::file_type::directory) {
    ZV_WARN(kLog, "[Corbeille] dossier ignoré à la place d'un fichier : {}", path.string());
    return Removal::Failed;
  }
  if (fs::remove(path, ec)) return Removal::Removed;
  // False without an error means there was nothing to remove: the file went between the status
  // check and this call.
  if (!ec) return Removal::Absent;
  ZV_WARN(kLog, "[Corbeille] fichier resté sur le disque {} : {}", path.string(),
          error_code_text(ec));
  return Removal::Failed;
}

Removal remove_inside(const fs::path& base, const std::string& stored) {
  auto path = resolve_inside_root(base, stored);
  if (!path) {
    ZV_WARN(kLog, "[Corbeille] {} — fichier laissé en place", path.error());
    return Removal::Failed;
  }
  return remove_file_at(*path);
}

}  // namespace

Removal remove_stored_file(const fs::path& root, const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return Removal::Absent;
  return remove_inside(root, *stored);
}

Removal remove_cached_thumbnail(const std::optional<fs::path>& cache_dir,
                                const std::optional<std::string>& stored) {
  if (!stored || stored->empty() || !cache_dir) return Removal::Absent;
  return remove_inside(*cache_dir, *stored);
}

void remove_patient_folders(CatalogManager& m, const std::string& pid) {
  // Checked before pid is joined to the media path: joining an absolute path with "/" would
  // replace the media folder altogether.
  if (!is_plain_component(pid)) {
    ZV_WARN(kLog, "[Corbeille] dossiers du patient '{}' laissés : identifiant invalide", pid);
    return;
  }
  const fs::path& media = m.config.media_path;
  // The legacy layout kept a patient's folder directly in media; an id that names the current
  // layout's own folder ("patients", in any case on case-blind shares) must not take every
  // patient's files with it.
  const bool legacy_ok = ::strcasecmp(pid.c_str(), "patients") != 0;
  // For pid "Patients", legacy_ok is false: media/Patients is skipped and the folder given by
  // patient_folder is kept if it is another path. For an ordinary pid both folders are listed.
  std::vector<fs::path> folders;
  for (const fs::path& folder : {media / pid, patient_folder(media, pid)})
    if (legacy_ok || folder != media / pid) folders.push_back(folder);
  // A photo moved out of the patient elsewhere whose files could not follow yet keeps them.
  remove_unless_named(m, folders);
}

void remove_photo_files(const fs::path& root, const std::optional<fs::path>& cache_dir,
                        const std::vector<PhotoFiles>& photos) {
  for (const auto& p : photos) {
    // The flag is taken as the caller set it; nothing here asks the database again, where the rows
    // are already gone.
    if (!p.raw_shared) remove_stored_file(root, p.raw_path);
    remove_stored_file(root, p.proxy_path);
    remove_stored_file(root, p.thumb_path);
    remove_cached_thumbnail(cache_dir, p.cached_thumbnail_path);
    test_seams::slow_file_step();
  }
}

// `photos` is pasted into the SQL text, so it must be a condition written by the program; only
// `id` is bound, as ?1 in both queries.
Result<PutOnPhotos> put_on_photos(sql::Db& db, const std::string& photos, const std::string& id) {
  const std::string chosen = "(SELECT id FROM photos WHERE " + photos + ")";
  PutOnPhotos put;
  ZV_TRY(put.hashtags,
         db.query_all("SELECT DISTINCT hashtag_id FROM photo_hashtags WHERE photo_id IN " + chosen,
                      {id}, [](const sql::Row& r) { return r.get<std::string>(0); }));
  // Three photos with label A, one with B and one without a label give {A, 3} and {B, 1}. These
  // counts are what usage_count loses later if the label stays.
  ZV_TRY(
      put.labels,
      db.query_all("SELECT label_id, COUNT(*) FROM photos WHERE label_id IS NOT NULL AND id IN " +
                       chosen + " GROUP BY label_id",
                   {id}, [](const sql::Row& r) -> Result<std::pair<std::string, std::int64_t>> {
                     ZV_TRY(std::string label, r.get<std::string>(0));
                     ZV_TRY(std::int64_t n, r.get<std::int64_t>(1));
                     return std::make_pair(std::move(label), n);
                   }));
  return put;
}

// Must run after the photos and their photo_hashtags rows are deleted: a link still standing would
// make NOT EXISTS false and keep the hashtag.
Status drop_what_was_theirs_alone(sql::Db& db, const PutOnPhotos& put) {
  for (const std::string& h : put.hashtags)
    ZV_TRY_VOID(db.execute(
        "DELETE FROM hashtags WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM photo_hashtags WHERE "
        "hashtag_id = ?1)",
        {h}));
  // The delivered labels are every catalogue's, never the user's words: they stay. A deleted
  // label leaves a tombstone, so that every workstation deletes it too.
  for (const auto& [label, carried] : put.labels) {
    ZV_TRY(std::int64_t dropped,
           db.execute("DELETE FROM custom_labels WHERE id = ?1 AND is_predefined = 0 AND NOT "
                      "EXISTS (SELECT 1 FROM photos WHERE label_id = ?1)",
                      {label}));
    // Nothing dropped means the label is predefined or another photo still carries it. A
    // usage_count of 5 with 3 carried becomes 2; a count of 2 stops at 0 instead of going to -1.
    if (dropped == 0)
      ZV_TRY_VOID(db.execute(
          "UPDATE custom_labels SET usage_count = MAX(0, usage_count - ?2) WHERE id = ?1",
          {label, carried}));
  }
  return {};
}

}  // namespace zv::catalog
