/*
 * Offers each regular file in the catalogue folder's tree to the staged-file cleaner, then sweeps
 * the thumbnail cache folder if one is given.
 */
#include "leftovers.h"

#include <system_error>

#include "zelvio/core/files.h"
#include "zelvio/core/log.h"

namespace zv::catalog {

namespace {

constexpr const char* kLog = "zelvio_lib::catalog::commands";

}  // namespace

void remove_abandoned_temporaries(const CatalogManager& m,
                                  const std::optional<fs::path>& cache_dir) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator
           it(m.config.root_path, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) removed += remove_abandoned_staged_temporary(it->path());
    // A failed type query concerns one entry only, so its error is cleared here; only a failed
    // step ends the walk.
    ec.clear();
  }
  if (cache_dir) removed += remove_stale_staged_temporaries(*cache_dir);
  if (removed > 0)
    ZV_INFO(kLog, "[Catalogue] {} fichier(s) temporaire(s) abandonné(s) supprimé(s)", removed);
}

}  // namespace zv::catalog
