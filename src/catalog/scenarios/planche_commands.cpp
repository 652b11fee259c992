// The photos a planche was composed from, and the scratch folder the page keeps planche files in.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "scenario_detail.h"
#include "zelvio/catalog/scenarios/scenario_store.h"
#include "zelvio/catalog/seeds/composition_sources.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/host/paths.h"

namespace zv::catalog {

namespace fs = std::filesystem;

namespace {

// Stores the ids the planche was built from as one compact JSON array on the planche's own photo
// row, replacing any earlier list. The ids are not checked here: session_planche_sources drops the
// dead ones when it reads them. An empty list is stored as [], which is not blank, so the planche
// is still listed there, with no sources.
Result<json> photo_set_composition_sources(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  auto sources = c.req<std::vector<std::string>>("sources");
  ZV_TRY(auto guard, lock_open_catalog(*state));
  sql::Db& db = (*guard)->conn;
  ZV_TRY_VOID(ensure_composition_sources_column(db));
  json list = json::array();
  for (auto& s : sources) list.push_back(std::move(s));
  // The photo id binds to ?1 and the list to ?2, although ?2 comes first in the text: the numbers
  // decide, not the order of appearance.
  ZV_TRY(std::int64_t changed,
         db.execute("UPDATE photos SET composition_sources = ?2, sync_status = 'pending' "
                    "WHERE id = ?1",
                    photo_id, dump_compact(list)));
  // SQLite counts matched rows even when their values stay the same, so zero means that no photo
  // has this id.
  if (changed == 0) return fail("Planche introuvable");
  return json(nullptr);
}

// Answers an object from planche id to its source photos, each with the session it belongs to now.
// A source may come from another session than the planche, which is why its session is looked up.
Result<ordered_json> session_planche_sources(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto session_id = c.req<std::string>("sessionId");
  ZV_TRY(auto guard, lock_open_catalog(*state));
  sql::Db& db = (*guard)->conn;
  ZV_TRY_VOID(ensure_composition_sources_column(db));
  struct Planche {
    std::string id, sources;
  };
  ZV_TRY(auto planches,
         db.query_all("SELECT id, composition_sources FROM photos "
                      "WHERE session_id = ?1 AND deleted_at IS NULL "
                      "AND composition_sources IS NOT NULL AND TRIM(composition_sources) != ''",
                      {session_id}, [](const sql::Row& r) -> Result<Planche> {
                        ZV_TRY(auto id, r.get<std::string>(0));
                        ZV_TRY(auto sources, r.get<std::string>(1));
                        return Planche{id, sources};
                      }));
  ordered_json out = ordered_json::object();
  for (const auto& p : planches) {
    // Text that is not a JSON array of strings leaves this list empty, so one bad row gives an
    // empty entry instead of failing the whole answer.
    std::vector<std::string> ids;
    if (auto parsed = parse_json_strict(p.sources))
      ids = read_value<std::vector<std::string>>(*parsed).value_or({});
    ordered_json list = ordered_json::array();
    for (const auto& id : ids) {
      ZV_TRY(auto session,
             db.query_optional("SELECT p.session_id FROM photos p JOIN sessions s ON s.id = "
                               "p.session_id WHERE p.id = ?1 AND p.deleted_at IS NULL "
                               "AND s.deleted_at IS NULL",
                               {id}, [](const sql::Row& r) { return r.get<std::string>(0); }));
      // A source that was deleted, or whose session was, is left out. With stored ids a, b, c and
      // b deleted, the planche lists a then c.
      if (!session) continue;
      ordered_json e;
      e["id"] = id;
      e["sessionId"] = *session;
      list.push_back(std::move(e));
    }
    out[p.id] = std::move(list);
  }
  return out;
}

// create_directories reports no error for a folder that already exists, so each call can run it
// and a folder removed in between comes back.
Result<fs::path> planche_folder() {
  ZV_TRY(fs::path cache, host::app_cache_dir());
  const fs::path folder = cache / "planches-temp";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  return folder;
}

Result<json> planche_temp_dir(cmd::Ctx&) {
  ZV_TRY(fs::path folder, planche_folder());
  return json(folder.string());
}

// Deletes one file lying directly in the planche folder. A path that does not resolve is answered
// as a success, so discarding the same file twice is no error.
Result<json> planche_temp_discard(cmd::Ctx& c) {
  auto path = c.req<std::string>("path");
  ZV_TRY(fs::path folder, planche_folder());
  std::error_code ec;
  // Both sides are made canonical before they are compared. Otherwise a cache path running through
  // a symbolic link would not match, and ".." parts would be compared as plain text.
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return fail(ec.message());
  const fs::path file = fs::canonical(fs::path(path), ec);
  if (ec) return json(nullptr);  // nothing left to discard
  // Only direct children pass: for root/a/b.png the parent is root/a, which differs from root.
  if (!file.has_parent_path() || file.parent_path() != root)
    return fail("Fichier hors du dossier temporaire des planches");
  // unlink, not remove: a folder named here is refused rather than deleted.
  if (::unlink(file.c_str()) != 0) return fail(std::strerror(errno));
  return json(nullptr);
}

}  // namespace

void register_planche_commands(cmd::Registry& r) {
  r.add("photo_set_composition_sources", cmd::Mode::Sync, &photo_set_composition_sources);
  r.add("session_planche_sources", cmd::Mode::Sync, &session_planche_sources);
  r.add("planche_temp_dir", cmd::Mode::Sync, &planche_temp_dir);
  r.add("planche_temp_discard", cmd::Mode::Sync, &planche_temp_discard);
}

}  // namespace zv::catalog
