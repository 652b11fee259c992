/*
 * Removes the folders left empty under the media folder, either for one session or for the
 * patients and sessions the database lists. Both ways go through one climb, which deletes a folder
 * and then its parents until one still holds something or the media folder is reached. Two layouts
 * are handled, media/patient/session and the one built by the photo_files helpers, with subfolders
 * taken before their parents because rmdir accepts only empty folders.
 */
#include "zelvio/catalog/store/cleanup.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/store/photo_files.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/log.h"

namespace zv::catalog {

namespace {

constexpr const char* kLog = "zelvio_lib::catalog::commands";

// A real folder, not a link to one: links are never walked into.
bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// A dangling link counts as present; a status that cannot be read counts as absent.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

Result<std::vector<std::string>> read_ids(sql::Db& db, const char* sql, const sql::Params& p) {
  return db.query_all(sql, p, [](const sql::Row& r) { return r.get<std::string>(0); });
}

}  // namespace

Status remove_empty_folder_chain(const fs::path& folder, const fs::path& stop) {
  fs::path f = folder.lexically_normal();
  // With a trailing separator, "media/p1/" has no file name: its parent_path is "media/p1", the
  // folder itself.
  if (!f.empty() && !f.has_filename()) f = f.parent_path();
  bool first = true;
  // The stop folder is not strictly inside itself, so it stays. For media/p1/s1/raw with s1 still
  // holding proxy, raw goes and the climb ends at s1 with success.
  while (is_strictly_inside(stop, f)) {
    if (!exists_no_follow(f)) return Status{};
    // rmdir, not remove(): a file that bears a folder's name must stay.
    if (::rmdir(f.c_str()) != 0) {
      const int err = errno;
      if (err == ENOENT) return Status{};
      // Only the folder asked for can report a failure, for instance when it is not empty.
      if (first) return fail(os_error_text(err));
      return Status{};  // the climb ends at the first parent that still holds something
    }
    first = false;
    f = f.parent_path();
  }
  return Status{};
}

void tidy_session_folders(const fs::path& media, const std::string& patient_id,
                          const std::string& session_id) {
  // The identifiers become path components: one holding a separator or equal to ".." would lead to
  // another folder.
  if (!is_plain_component(patient_id) || !is_plain_component(session_id)) {
    ZV_WARN(kLog, "[Corbeille] dossiers de la séance {} non rangés : identifiant invalide",
            session_id);
    return;
  }
  const fs::path legacy = media / patient_id / session_id;
  if (is_real_dir(legacy)) {
    // A missing subfolder ends its climb at once, so the session and patient folders are also
    // tried by name afterwards.
    for (const char* sub : {"raw", "proxy", "thumb"})
      (void)remove_empty_folder_chain(legacy / sub, media);
    (void)remove_empty_folder_chain(legacy, media);
    (void)remove_empty_folder_chain(media / patient_id, media);
  }
  const fs::path current = session_folder(media, patient_id, session_id);
  if (is_real_dir(current)) {
    for (auto sub : kSessionFolderNames)
      (void)remove_empty_folder_chain(current / std::string(sub), media);
    (void)remove_empty_folder_chain(current, media);
  }
}

Result<std::uint64_t> catalog_cleanup_empty_folders(CatalogManager& m) {
  const fs::path media = m.config.media_path;
  ZV_TRY(auto patients, read_ids(m.conn, "SELECT id FROM patients", {}));
  std::uint64_t count = 0;
  auto chain = [&](const fs::path& f) {
    if (remove_empty_folder_chain(f, media)) ++count;
  };
  for (const auto& pid : patients) {
    if (!is_plain_component(pid)) {
      ZV_WARN(kLog, "[cleanup] patient ignoré, identifiant inutilisable comme dossier : '{}'", pid);
      continue;
    }
    const fs::path legacy = media / pid;
    const fs::path current = patient_folder(media, pid);
    const bool has_legacy = is_real_dir(legacy);
    const bool has_current = is_real_dir(current);
    if (!has_legacy && !has_current) continue;
    // A failed query ends the run here, and the folders already removed stay removed.
    ZV_TRY(auto sessions, read_ids(m.conn, "SELECT id FROM sessions WHERE patient_id = ?", {pid}));
    for (const auto& sid : sessions) {
      if (!is_plain_component(sid)) continue;
      // Looked up again for each session, since an earlier climb may have removed the patient's
      // folder.
      if (has_legacy && is_real_dir(legacy / sid)) {
        for (const char* sub : {"raw", "proxy", "thumb"}) chain(legacy / sid / sub);
        chain(legacy / sid);
      }
      const fs::path sf = current / "sessions" / sid;
      if (has_current && is_real_dir(sf)) {
        for (auto sub : kSessionFolderNames) chain(sf / std::string(sub));
        chain(sf);
      }
    }
    if (has_legacy) chain(legacy);
    if (has_current) {
      chain(current / "sessions");
      chain(current);
    }
  }
  return count;
}

}  // namespace zv::catalog
