#include "zelvio/envoi/preparation.h"

#include <strings.h>

#include "zelvio/catalog/photos/photo_paths.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/core/time.h"
#include "zelvio/core/uuid.h"
#include "zelvio/envoi/row_source.h"
#include "zelvio/receiver/sync.h"

namespace zv::envoi {

Result<sync_proto::EnvoiSelection> make_envoi_selection(
    const std::optional<std::string>& caseId,
    const std::optional<std::vector<std::string>>& photoIds,
    const std::optional<std::string>& titre, bool garderIdentite) {
  sync_proto::EnvoiSelection s;
  s.title = titre;
  s.keep_identity = garderIdentite;
  if (photoIds) {
    s.case_id = uuid_v4();
    s.creation_time = format_sqlite_datetime(wall_now());
    s.photo_ids = *photoIds;
  } else if (caseId) {
    s.case_id = *caseId;
  } else {
    return fail("Rien à envoyer.");
  }
  return s;
}

Result<CollectedEnvoi> collect_envoi(catalog::CatalogState& state,
                                     const sync_proto::EnvoiSelection& selection) {
  ZV_TRY(auto guard, lock_catalog(state));
  auto& m = **guard;
  ZV_TRY_VOID(receiver::journal_local_edits(m.conn));
  CollectedEnvoi out;
  {
    CatalogRowSource source(m.conn);
    ZV_TRY(out.content, sync_proto::build_envoi_rows(source, selection));
  }
  ZV_TRY(out.catalogue, read_schema_version(m.conn));
  ZV_TRY(auto paths, m.conn.prepare("SELECT raw_path FROM photos WHERE raw_content_hash = ?1 AND "
                                    "raw_path IS NOT NULL AND raw_path <> ''"));
  for (const auto& f : out.content.files) {
    paths.reset();
    ZV_TRY_VOID(paths.bind(1, sql::Value(f.empreinte)));
    for (;;) {
      ZV_TRY(bool row, paths.step());
      if (!row) break;
      ZV_TRY(std::string stored, paths.row().get<std::string>(0));
      const fs::path p = catalog::resolve_catalog_path(m.config.root_path, stored);
      std::error_code ec;
      if (fs::exists(p, ec) && !fs::is_directory(p, ec)) {
        out.originals.emplace(f.empreinte, p);
        break;
      }
    }
  }
  return out;
}

sync_proto::Manifeste build_manifeste(const sync_proto::EnvoiContent& content,
                                      std::uint32_t catalogue, const std::string& appli,
                                      const std::optional<std::string>& emetteur) {
  sync_proto::Manifeste m;
  m.format = 1;
  m.catalogue = catalogue;
  m.appli = appli;
  m.creeLe = format_rfc3339(wall_now(), SecondsFormat::AutoSi, false);
  m.casId = content.case_id;
  m.titre = content.title;
  m.photos = content.photos;
  m.poids = content.total_bytes;
  m.identiteGardee = content.keep_identity;
  m.emetteur = sync_proto::manifest_sender(emetteur);
  return m;
}

fs::path ensure_package_extension(const std::string& chemin) {
  const fs::path p(chemin);
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && ::strcasecmp(name.c_str() + dot + 1, "zelvio") == 0) return p;
  return fs::path(chemin + ".zelvio");
}

}  // namespace zv::envoi
