#include "zelvio/catalog/photos/photo_paths.h"

#include <system_error>
#include <vector>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/store/photo_files.h"
#include "zelvio/core/errors.h"

namespace zv::catalog {

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Components of a path text; a leading separator is kept as the component "/" so that an
// absolute path never matches a relative one.
std::vector<std::string> components(std::string_view s) {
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
  flush();
  return out;
}

bool is_drive(const std::string& c) {
  return c.size() == 2 && c[1] == ':' &&
         ((c[0] >= 'a' && c[0] <= 'z') || (c[0] >= 'A' && c[0] <= 'Z'));
}

bool same_component(const std::string& a, const std::string& b, bool first) {
  if (first && is_drive(a) && is_drive(b)) return (a[0] | 0x20) == (b[0] | 0x20);
  return a == b;
}

}  // namespace

fs::path session_dir(const CatalogManager& m, const std::string& patient_id,
                     const std::string& session_id) {
  return session_folder(m.config.media_path, patient_id, session_id);
}

fs::path session_raw_dir(const CatalogManager& m, const std::string& patient_id,
                         const std::string& session_id) {
  return session_folder(m.config.media_path, patient_id, session_id, SessionFolder::Raw);
}

fs::path session_proxy_dir(const CatalogManager& m, const std::string& patient_id,
                           const std::string& session_id) {
  return session_folder(m.config.media_path, patient_id, session_id, SessionFolder::Proxy);
}

fs::path session_thumbs_dir(const CatalogManager& m, const std::string& patient_id,
                            const std::string& session_id) {
  return session_folder(m.config.media_path, patient_id, session_id, SessionFolder::Thumbs);
}

Status ensure_session_dirs(const CatalogManager& m, const std::string& patient_id,
                           const std::string& session_id) {
  return create_session_folders(m.config.media_path, patient_id, session_id);
}

fs::path resolve_catalog_path(const fs::path& root, std::string_view stored) {
  if (stored.empty()) return {};
  if (is_stored_absolute(stored)) return fs::path(std::string(stored));
  return root / std::string(stored);
}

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

const char* const kPhotosByContentHash =
    "SELECT raw_path FROM photos WHERE raw_content_hash = ?1 AND id <> ?2 AND raw_path IS NOT "
    "NULL AND raw_path <> ''";

Result<std::optional<fs::path>> find_raw_path_by_content_hash(CatalogManager& m,
                                                              const std::string& hash,
                                                              const std::string& except_photo_id) {
  ZV_TRY(auto stored, m.conn.query_all(kPhotosByContentHash, {hash, except_photo_id},
                                       [](const sql::Row& r) { return r.get<std::string>(0); }));
  for (const auto& s : stored) {
    const fs::path p = resolve_catalog_path(m.config.root_path, s);
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return std::optional<fs::path>(p);
  }
  return std::optional<fs::path>();
}

Result<std::optional<fs::path>> find_raw_path_by_content_hash(CatalogState& state,
                                                              const std::string& hash,
                                                              const std::string& except_photo_id) {
  ZV_TRY(auto guard, state.inner.lock());
  if (!*guard) return fail("Aucun catalogue ouvert.");
  return find_raw_path_by_content_hash(**guard, hash, except_photo_id);
}

}  // namespace zv::catalog
