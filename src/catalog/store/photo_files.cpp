/*
 * Turns the path texts stored in photo rows into places on disk and back. Folder builders compose
 * "patients/<patient>/sessions/<session>/<subfolder>" under the media path, and media_place reads
 * the same layout back out of a path. resolve_catalog_path joins a stored text to the catalogue
 * root, while catalog_relative_path and stored_text go the other way. The two queries at the end
 * tell whether photo rows still name a file: photos_naming compares the exact text in SQL,
 * unnamed_by_photos resolves and case-folds the paths first.
 */
#include "zelvio/catalog/store/photo_files.h"

#include <set>
#include <system_error>

#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"

namespace zv::catalog {

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Components of a path text; a leading separator is kept as the component "/" so that an
// absolute path never matches a relative one.
std::vector<std::string> components(std::string_view s) {
  // Repeated separators and "." components vanish, but ".." is kept: "/srv//cat/./x" gives "/",
  // "srv", "cat", "x".
  std::vector<std::string> out;
  if (!s.empty() && is_sep(s[0])) out.emplace_back("/");
  std::string cur;
  auto flush = [&] {
    if (!cur.empty() && cur != ".") out.push_back(cur);
    cur.clear();
  };
  for (char c : s) {
    if (is_sep(c))
      flush();
    else
      cur += c;
  }
  // The text after the last separator has nothing behind it to trigger a flush, so it is added
  // here.
  flush();
  return out;
}

bool is_drive(const std::string& c) {
  return c.size() == 2 && c[1] == ':' &&
         ((c[0] >= 'a' && c[0] <= 'z') || (c[0] >= 'A' && c[0] <= 'Z'));
}

// Only a leading drive letter is compared without case: setting bit 0x20 makes 'D' and 'd' equal.
// Other components must match byte for byte.
bool same_component(const std::string& a, const std::string& b, bool first) {
  if (first && is_drive(a) && is_drive(b)) return (a[0] | 0x20) == (b[0] | 0x20);
  return a == b;
}

std::string_view last_name(std::string_view stored) {
  const auto cut = stored.find_last_of("/\\");
  return cut == std::string_view::npos ? stored : stored.substr(cut + 1);
}

}  // namespace

Result<PhotoFiles> read_photo_files(const sql::Row& r) { return read_photo_files_at(r, 0); }

// The query must select five columns in this order from index `first`: the four paths, then
// raw_shared. A NULL path is read as an absent optional.
Result<PhotoFiles> read_photo_files_at(const sql::Row& r, int first) {
  PhotoFiles f;
  ZV_TRY(f.raw_path, r.get<std::optional<std::string>>(first));
  ZV_TRY(f.proxy_path, r.get<std::optional<std::string>>(first + 1));
  ZV_TRY(f.thumb_path, r.get<std::optional<std::string>>(first + 2));
  ZV_TRY(f.cached_thumbnail_path, r.get<std::optional<std::string>>(first + 3));
  ZV_TRY(f.raw_shared, r.get<bool>(first + 4));
  return f;
}

fs::path patient_folder(const fs::path& media_path, const std::string& patient_id) {
  return media_path / "patients" / patient_id;
}

fs::path profile_folder(const fs::path& media_path, const std::string& patient_id) {
  return patient_folder(media_path, patient_id) / "profil";
}

fs::path session_folder(const fs::path& media_path, const std::string& patient_id,
                        const std::string& session_id) {
  return patient_folder(media_path, patient_id) / "sessions" / session_id;
}

fs::path session_subfolder(const fs::path& session, SessionFolder which) {
  // The enum value is the index into kSessionFolderNames, and media_place casts an index back, so
  // both must keep the same order.
  return session / std::string(kSessionFolderNames[std::size_t(which)]);
}

fs::path session_folder(const fs::path& media_path, const std::string& patient_id,
                        const std::string& session_id, SessionFolder which) {
  return session_subfolder(session_folder(media_path, patient_id, session_id), which);
}

Status create_session_folders(const fs::path& media_path, const std::string& patient_id,
                              const std::string& session_id) {
  // Both ids become folder names in a path, so they are checked before the first folder is made.
  if (!is_plain_component(patient_id) || !is_plain_component(session_id))
    return fail("Identifiant de dossier invalide : " + patient_id + "/" + session_id);
  for (auto which : {SessionFolder::Raw, SessionFolder::Proxy, SessionFolder::Thumbs}) {
    std::error_code ec;
    const fs::path p = session_folder(media_path, patient_id, session_id, which);
    ZV_TRY_VOID(create_directories_durably(p));
    // A file holding the name must not pass for the folder.
    if (!fs::is_directory(p, ec))
      return fail(error_code_text(std::make_error_code(std::errc::not_a_directory)));
  }
  return {};
}

// Works on text alone, without asking the disk. "patients/p1/sessions/s1/raw/a.cr2" under the
// media path gives patient p1, session s1, the raw folder and depth 6. A path outside the media
// path does not start with "patients" once made relative, so it gives nullopt.
std::optional<MediaPlace> media_place(const fs::path& media_path, const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.lexically_normal().lexically_relative(media_path.lexically_normal()))
    parts.push_back(part.string());
  if (parts.size() < 2 || parts[0] != "patients") return std::nullopt;
  MediaPlace place;
  place.patient_id = parts[1];
  place.depth = parts.size();
  place.in_profile = parts.size() >= 3 && parts[2] == "profil";
  if (parts.size() >= 4 && parts[2] == "sessions") {
    place.session_id = parts[3];
    // A fifth component that is no known folder name leaves `folder` as it was, while session_id
    // stays set.
    if (parts.size() >= 5)
      for (std::size_t i = 0; i < kSessionFolderNames.size(); ++i)
        if (parts[4] == kSessionFolderNames[i]) place.folder = SessionFolder(i);
  }
  return place;
}

fs::path resolve_catalog_path(const fs::path& root, std::string_view stored) {
  // Without this, an empty stored text would be joined to the root and name the root folder
  // itself.
  if (stored.empty()) return {};
  if (is_stored_absolute(stored)) return fs::path(std::string(stored));
  // Joined as text, so that a root written the other platform's way ("D:\Cat\") keeps its own
  // separator.
  std::string out = root.string();
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
  return fs::path(out.append(stored));
}

// With root "D:\Cat\" and path "d:/Cat/media/a.cr2" the result is "media/a.cr2", joined with '/'
// whatever the separators were. The root itself gives an empty text, which differs from the
// nullopt of a path outside.
std::optional<std::string> catalog_relative_path(const fs::path& root, const fs::path& path) {
  const auto r = components(root.string());
  const auto p = components(path.string());
  if (p.size() < r.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (!same_component(r[i], p[i], i == 0)) return std::nullopt;
  std::string rest;
  for (std::size_t i = r.size(); i < p.size(); ++i) {
    // A climb out of the root does not lie under it.
    if (p[i] == "..") return std::nullopt;
    if (!rest.empty()) rest += '/';
    rest += p[i];
  }
  return rest;
}

std::string stored_text(const fs::path& root, const fs::path& file) {
  // A file outside the root keeps its own path text.
  return catalog_relative_path(root, file).value_or(file.string());
}

// Counts rows other than `except_id` that hold exactly this text; another case or separator does
// not match. Original looks at raw_path alone, the other choice at all three columns.
Result<std::int64_t> photos_naming(sql::Db& db, const std::string& stored, NamedAs as,
                                   const std::string& except_id) {
  return db.query_value<std::int64_t>(
      as == NamedAs::Original
          ? "SELECT COUNT(*) FROM photos WHERE raw_path = ?1 AND id <> ?2"
          : "SELECT COUNT(*) FROM photos WHERE id <> ?2 AND (raw_path = ?1 OR proxy_path = ?1 OR "
            "thumb_path = ?1)",
      {stored, except_id});
}

// nullopt means the rows could not be read in full, so nothing may be concluded about the files.
// Rows with deleted_at set are read too and still count as naming their files.
std::optional<std::vector<std::string>> unnamed_by_photos(sql::Db& db, const fs::path& root,
                                                          std::vector<std::string> files) {
  if (files.empty()) return files;
  // The last name sorts the rows out before their paths are folded, which costs far more.
  std::set<std::string> names;
  for (const auto& f : files) names.insert(fold_case(last_name(f)));
  auto st = db.prepare("SELECT raw_path, proxy_path, thumb_path FROM photos");
  if (!st) return std::nullopt;
  std::set<std::string> named;
  for (;;) {
    auto more = st->step();
    if (!more) return std::nullopt;
    if (!*more) break;
    for (int i = 0; i < 3; ++i) {
      auto text = st->row().get<std::optional<std::string>>(i);
      if (!text) return std::nullopt;
      if (!*text || !names.contains(fold_case(last_name(**text)))) continue;
      // A stored path that does not resolve inside the root is ignored, since it cannot name a
      // file there. The others are brought to the form stored_text gives, so an absolute and a
      // relative text for one file fold to the same entry.
      if (auto p = resolve_inside_root(root, **text))
        named.insert(fold_case(stored_text(root, *p)));
    }
  }
  // The entries of `files` are compared as given, so they must already be in the form stored_text
  // gives. The remaining ones keep their order.
  std::erase_if(files, [&](const std::string& f) { return named.contains(fold_case(f)); });
  return files;
}

}  // namespace zv::catalog
