// Bringing a case package file into the open catalogue: checks, originals extracted to a
// staging folder of the upload folder, rows applied as pulled rows, originals filed under
// their sessions with proxies and thumbnails, edit history replayed, rows dated anew.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/host/app.h"

namespace zv::envoi {

// An original the import could not file, and why (a French message).
struct FichierNonRange {
  std::string photoId;
  std::string fichier;  // the original's name in the package, else its empreinte
  std::string cause;
  ordered_json to_json() const;
};

struct EnvoiImporte {
  std::string casId;
  std::string titre;
  std::uint64_t photos = 0;
  bool dejaPresent = false;
  std::uint64_t fichiersNonRanges = 0;
  std::vector<std::string> photosTouchees;
  std::vector<FichierNonRange> nonRanges;  // one per fichiersNonRanges, in package order
  ordered_json to_json() const;
};

// Synchronous, on a blocking thread; holds the catalogue lock for short spans only.
Result<EnvoiImporte> import_envoi(catalog::CatalogState& state, const std::filesystem::path& chemin,
                                  std::uint32_t proxy_max_size, std::uint8_t proxy_quality);

// The command's follow-up: the touched photos' thumbnails queued again, and the log line.
void after_import(const host::App& app, const EnvoiImporte& result);

}  // namespace zv::envoi
