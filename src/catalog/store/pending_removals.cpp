/*
 * Keeps a deletion of files finishable after a kill, by means of a JSON list in the catalogue's
 * root folder. record_removals writes the list, and carry_out_removal_list strikes out what a row
 * still names, removes the rest and drops the list last. A run killed in between therefore leaves
 * its list behind, and finish_pending_removals finds it by name and sends it down the same path.
 */
#include "zelvio/catalog/store/pending_removals.h"

#include <system_error>

#include "trash_files.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/store/cleanup.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/core/uuid.h"

namespace zv::catalog {

namespace {

constexpr const char* kLog = "zelvio_lib::catalog::commands";
constexpr const char* kPrefix = "pending-removals-";
constexpr std::size_t kMaxListBytes = 64 * 1024 * 1024;

json text_or_null(const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); }

// A missing key, a null and a value of another type all read as nothing, so a damaged entry
// removes less, not something else.
std::optional<std::string> opt_text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The keys must stay those list_from_json looks for: a list may be read by a later run than the
// one that wrote it.
json list_to_json(const RemovalList& l) {
  json photos = json::array();
  for (const auto& p : l.photos)
    photos.push_back({{"raw", text_or_null(p.raw_path)},
                      {"proxy", text_or_null(p.proxy_path)},
                      {"thumb", text_or_null(p.thumb_path)},
                      {"cached", text_or_null(p.cached_thumbnail_path)},
                      {"rawShared", p.raw_shared}});
  json j = {{"photos", std::move(photos)}, {"patientId", text_or_null(l.patient_id)}};
  // Two strings in braces make a JSON array of two, the form list_from_json asks for.
  j["session"] = l.session ? json{l.session->first, l.session->second} : json(nullptr);
  return j;
}

RemovalList list_from_json(const json& j) {
  RemovalList l;
  if (auto it = j.find("photos"); it != j.end() && it->is_array())
    for (const auto& p : *it) {
      if (!p.is_object()) continue;
      PhotoFiles f;
      f.raw_path = opt_text(p, "raw");
      f.proxy_path = opt_text(p, "proxy");
      f.thumb_path = opt_text(p, "thumb");
      f.cached_thumbnail_path = opt_text(p, "cached");
      // An entry without the key counts as shared.
      f.raw_shared = p.value("rawShared", true);
      l.photos.push_back(std::move(f));
    }
  l.patient_id = opt_text(j, "patientId");
  // Taken only as exactly two strings; otherwise the session stays unset and its folders are not
  // tidied.
  if (auto it = j.find("session"); it != j.end() && it->is_array() && it->size() == 2 &&
                                   (*it)[0].is_string() && (*it)[1].is_string())
    l.session = std::make_pair((*it)[0].get<std::string>(), (*it)[1].get<std::string>());
  return l;
}

// When it cannot be told, the file stays.
bool named(const Result<std::int64_t>& n) { return !n || *n > 0; }

bool named_by_a_row(sql::Db& db, const char* sql, const std::string& stored) {
  return named(db.query_value<std::int64_t>(sql, {stored}));
}

// Forgets what a row still names: such a list's commit never happened, or the file went to
// another photo since.
RemovalList still_unnamed(sql::Db& db, RemovalList l) {
  constexpr const char* kCached = "SELECT COUNT(*) FROM photos WHERE cached_thumbnail_path = ?1";
  for (auto& p : l.photos) {
    // Each path is judged alone: a photo whose raw file is still named keeps that file, while its
    // proxy and thumbnail may still go.
    for (auto* t : {&p.raw_path, &p.proxy_path, &p.thumb_path})
      if (*t && named(photos_naming(db, **t, NamedAs::AnyFile))) t->reset();
    if (p.cached_thumbnail_path && named_by_a_row(db, kCached, *p.cached_thumbnail_path))
      p.cached_thumbnail_path.reset();
  }
  if (l.patient_id &&
      named_by_a_row(db, "SELECT COUNT(*) FROM patients WHERE id = ?1", *l.patient_id))
    l.patient_id.reset();
  if (l.session &&
      named_by_a_row(db, "SELECT COUNT(*) FROM sessions WHERE id = ?1", l.session->second))
    l.session.reset();
  return l;
}

}  // namespace

// The prefix and the ".json" ending are what finish_pending_removals recognises a list by, so they
// must change together.
Result<fs::path> record_removals(const fs::path& root, const RemovalList& list) {
  const fs::path file = root / (kPrefix + uuid_v4() + ".json");
  if (auto w = write_file_atomically(file, list_to_json(list).dump(), 0600); !w)
    return fail("Erreur écriture liste de suppression: " + w.error());
  return file;
}

// A list already gone is no error for fs::remove, so it passes without a warning. One that cannot
// be removed is met again by finish_pending_removals, which checks it against the rows anew. The
// folder is synced so that the removal itself lasts.
void drop_removal_list(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec)
    ZV_WARN(kLog, "[Corbeille] liste de suppression restée {} : {}", file.string(),
            error_code_text(ec));
  else
    (void)sync_directory(file.parent_path());
}

void finish_pending_removals(CatalogManager& m, const std::optional<fs::path>& cache_dir) {
  const fs::path& root = m.config.root_path;
  std::error_code ec;
  // Gathered first and carried out after the walk, so that their removals do not change folders
  // under the iterator.
  std::vector<fs::path> lists;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The type is asked of the entry itself, so a link bearing a list's name is skipped and not
    // followed.
    if (!name.starts_with(kPrefix) || it->symlink_status(ec).type() != fs::file_type::regular)
      continue;
    if (name.ends_with(".json"))
      lists.push_back(it->path());
    else if (name.find(".json.tmp.") != std::string::npos)
      // Killed while it was written: it was never renamed, so its commit never happened.
      drop_removal_list(it->path());
  }
  for (const auto& file : lists) {
    auto text = read_regular_file(file, kMaxListBytes);
    auto parsed = text ? parse_json(*text) : Result<json>(fail(text.error()));
    if (!parsed || !parsed->is_object()) {
      ZV_WARN(kLog, "[Corbeille] liste de suppression illisible {} laissée",
              file.filename().string());
      // The unreadable list stays on disk, and the others are still carried out.
      continue;
    }
    // The count logged below is of the photos recorded, including those whose files a row still
    // names and which therefore stay.
    const RemovalList l = list_from_json(*parsed);
    carry_out_removal_list(m, cache_dir, file, l);
    ZV_INFO(kLog, "[Corbeille] suppression interrompue terminée ({} photo(s))", l.photos.size());
  }
}

void carry_out_removal_list(CatalogManager& m, const std::optional<fs::path>& cache_dir,
                            const fs::path& file, const RemovalList& list) {
  // Checked against the rows as they stand now, not as they stood when the list was written.
  const RemovalList l = still_unnamed(m.conn, list);
  remove_photo_files(m.config.root_path, cache_dir, l.photos);
  if (l.patient_id) remove_patient_folders(m, *l.patient_id);
  if (l.session) tidy_session_folders(m.config.media_path, l.session->first, l.session->second);
  drop_removal_list(file);
}

}  // namespace zv::catalog
