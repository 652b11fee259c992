/*
 * Prepares an outgoing package: it turns a request into a selection, collects the matching rows
 * and originals from the catalogue, and describes them in a manifest. The selection feeds
 * collect_envoi, whose content then feeds build_manifeste. The catalogue lock is taken in the
 * collecting step alone.
 */
#include "zelvio/envoi/preparation.h"

#include <strings.h>

#include "zelvio/catalog/photos/photo_paths.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/core/time.h"
#include "zelvio/core/uuid.h"
#include "zelvio/envoi/row_source.h"
#include "zelvio/receiver/sync.h"

namespace zv::envoi {

// A photo list wins over a case id, and a list that is present but empty still counts as one.
Result<sync_proto::EnvoiSelection> make_envoi_selection(
    const std::optional<std::string>& caseId,
    const std::optional<std::vector<std::string>>& photoIds,
    const std::optional<std::string>& titre, bool garderIdentite) {
  sync_proto::EnvoiSelection s;
  s.title = titre;
  s.keep_identity = garderIdentite;
  if (photoIds) {
    // A photo list gets a new id on each call, so sending the same photos twice gives two
    // different cases.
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
  // Runs before the rows are read, under the same guard, so what it writes is already in place for
  // them.
  ZV_TRY_VOID(receiver::journal_local_edits(m.conn));
  CollectedEnvoi out;
  {
    CatalogRowSource source(m.conn);
    ZV_TRY(out.content, sync_proto::build_envoi_rows(source, selection));
  }
  ZV_TRY(out.catalogue, read_schema_version(m.conn));
  for (const auto& f : out.content.files) {
    ZV_TRY(auto found, catalog::find_raw_path_by_content_hash(m, f.empreinte));
    // An original the catalogue can't locate is left out without an error here; the package writer
    // refuses it later.
    if (found) out.originals.emplace(f.empreinte, *found);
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

// Looks at the file name alone, ignoring case: "cas.ZELVIO" stays, "a.zelvio/cas" becomes
// "a.zelvio/cas.zelvio" and "cas.zip" becomes "cas.zip.zelvio".
fs::path ensure_package_extension(const std::string& chemin) {
  const fs::path p(chemin);
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && ::strcasecmp(name.c_str() + dot + 1, "zelvio") == 0) return p;
  return fs::path(chemin + ".zelvio");
}

}  // namespace zv::envoi
