// Turning a case, or a composition of photos, into what a package holds: the selection, the
// collect step under the catalogue lock, the manifest, and the package path's extension.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/result.h"
#include "zelvio/sync_proto/envoi_rows.h"

namespace zv::envoi {

namespace fs = std::filesystem;

Result<sync_proto::EnvoiSelection> make_envoi_selection(
    const std::optional<std::string>& caseId,
    const std::optional<std::vector<std::string>>& photoIds,
    const std::optional<std::string>& titre, bool garderIdentite);

struct CollectedEnvoi {
  sync_proto::EnvoiContent content;
  std::uint32_t catalogue = 0;
  std::map<std::string, fs::path> originals;  // empreinte -> an existing file
};

// Holds the catalogue lock for the whole step: the edit journal completed, the rows built,
// the schema version read and the originals located, all from one state of the catalogue.
Result<CollectedEnvoi> collect_envoi(catalog::CatalogState& state,
                                     const sync_proto::EnvoiSelection& selection);

sync_proto::Manifeste build_manifeste(const sync_proto::EnvoiContent& content,
                                      std::uint32_t catalogue, const std::string& appli,
                                      const std::optional<std::string>& emetteur);

// "cas" gives "cas.zelvio", "cas.zip" gives "cas.zip.zelvio", "CAS.ZELVIO" stays.
fs::path ensure_package_extension(const std::string& chemin);

}  // namespace zv::envoi
