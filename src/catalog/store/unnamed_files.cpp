#include "zelvio/catalog/store/unnamed_files.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/store/photo_files.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/core/test_seams.h"

namespace zv::catalog {

namespace {

constexpr const char* kLog = "zelvio_lib::catalog::commands";

// A recorded file as a row names it, when it lies in a session's raw, proxy or thumbs folder:
// an import writes nowhere else, and a profile picture or a label image beside them is no
// import's to remove.
std::optional<std::string> session_file(const CatalogConfig& c, const std::string& recorded) {
  auto p = resolve_inside_root(c.root_path, recorded);
  if (!p || !is_strictly_inside(c.media_path, *p)) return std::nullopt;
  auto place = media_place(c.media_path, *p);
  if (!place || !place->is_session_file()) return std::nullopt;
  return stored_text(c.root_path, *p);
}

// The files every record in the catalogue folder names, folded as unnamed_by_photos compares.
std::set<std::string> recorded_files(const CatalogConfig& c) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(c.root_path, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kLongWriteRecordPrefix) || !name.ends_with(kLongWriteRecordSuffix))
      continue;
    auto text = read_regular_file(it->path(), kMaxLongWriteRecordBytes);
    if (!text) continue;
    for (const auto& f : parse_long_write_record(c, *text).files) out.insert(fold_case(f));
  }
  return out;
}

// Whether `p` lies in the profile folder of a patient whose row is still here.
bool in_living_profile(CatalogManager& m, const fs::path& p) {
  auto place = media_place(m.config.media_path, p);
  if (!place || !place->in_profile) return false;
  auto n = m.conn.query_value<std::int64_t>("SELECT COUNT(*) FROM patients WHERE id = ?1",
                                            {place->patient_id});
  return !n || *n > 0;
}

}  // namespace

LongWriteRecordLines parse_long_write_record(const CatalogConfig& c, const std::string& text) {
  LongWriteRecordLines r;
  // Photos in the order written down, crossed out once settled.
  std::vector<std::pair<std::string, std::vector<std::string>>> photos;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    auto j = parse_json(std::string_view(text).substr(start, end - start));
    if (!j || !j->is_object()) continue;
    if (auto s = j->find("staging"); s != j->end() && s->is_string()) {
      // Only a folder directly in the upload folder, and only one of an import's names.
      auto p = resolve_inside_root(c.root_path, s->get<std::string>());
      if (p && p->parent_path() == c.upload_path.lexically_normal() &&
          p->filename().string().starts_with("envoi-"))
        r.staging = *p;
    }
    if (auto f = j->find("file"); f != j->end() && f->is_string())
      if (auto stored = session_file(c, f->get<std::string>())) r.files.push_back(*stored);
    auto id = j->find("photo");
    auto files = j->find("files");
    if (id != j->end() && id->is_string() && files != j->end() && files->is_array()) {
      std::vector<std::string> made;
      for (const auto& f : *files)
        if (f.is_string())
          if (auto stored = session_file(c, f.get<std::string>())) made.push_back(*stored);
      photos.emplace_back(id->get<std::string>(), std::move(made));
    }
    if (auto check = j->find("check"); check != j->end() && check->is_array())
      for (const auto& f : *check)
        if (f.is_string())
          if (auto stored = session_file(c, f.get<std::string>())) r.files.push_back(*stored);
    if (auto s = j->find("settled"); s != j->end() && s->is_string())
      std::erase_if(photos, [&](const auto& p) { return p.first == s->get<std::string>(); });
  }
  for (auto& [id, made] : photos)
    for (auto& f : made) r.files.push_back(std::move(f));
  return r;
}

void remove_unless_named(CatalogManager& m, const std::vector<fs::path>& paths) {
  const fs::path root = m.config.root_path.lexically_normal();
  std::vector<fs::path> files, folders;
  for (const auto& given : paths) {
    const fs::path p = given.lexically_normal();
    if (!is_strictly_inside(m.config.media_path, p)) continue;
    std::error_code ec;
    const auto type = fs::symlink_status(p, ec).type();
    if (type == fs::file_type::not_found || ec) continue;
    if (type != fs::file_type::directory) {
      files.push_back(p);
      continue;
    }
    folders.push_back(p);
    // Links are removed as names, never walked into.
    for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->symlink_status(ec).type() == fs::file_type::directory)
        folders.push_back(it->path());
      else
        files.push_back(it->path());
    }
    if (ec) {
      ZV_WARN(kLog, "[Dossiers] dossier conservé, illisible {} : {}", p.string(),
              error_code_text(ec));
      std::erase(folders, p);
    }
  }
  std::vector<std::string> stored;
  for (const auto& f : files) stored.push_back(stored_text(root, f));
  auto unnamed = unnamed_by_photos(m.conn, m.config.root_path, stored);
  if (!unnamed) return;  // the rows cannot be read: everything stays
  const std::set<std::string> recorded = recorded_files(m.config);
  std::size_t kept = files.size();
  for (const auto& f : *unnamed) {
    const fs::path p = root / f;
    if (recorded.contains(fold_case(f)) || in_living_profile(m, p)) continue;
    std::error_code ec;
    fs::remove(p, ec);
    if (ec)
      ZV_WARN(kLog, "[Dossiers] fichier resté sur le disque {} : {}", p.string(),
              error_code_text(ec));
    else
      --kept;
    test_seams::slow_file_step();
  }
  // Deepest first, so that each folder is empty once its own have gone.
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& f : folders) (void)::rmdir(f.c_str());
  if (kept > 0)
    ZV_INFO(kLog, "[Sync] {} fichier(s) encore nommé(s) gardé(s) dans les dossiers supprimés",
            kept);
}

}  // namespace zv::catalog
