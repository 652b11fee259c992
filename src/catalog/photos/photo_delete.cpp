// Moving one photo to the trash as an entry of its own.
#include "zelvio/catalog/patients/patients.h"
#include "zelvio/catalog/photos/photo_record.h"
#include "zelvio/catalog/photos/photo_record_ops.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/trash.h"
#include "zelvio/core/log.h"

namespace zv::catalog {

Status photo_delete(const host::App& app, CatalogState& state, const std::string& photo_id) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  ZV_TRY_VOID(trash_put((*guard)->conn, "photos", photo_id));
  ZV_INFO(kPhotosLog, "Photo mise en corbeille: {}", photo_id);
  // Starts background work only; the announcer takes the lock itself once we are done.
  announce_deletions(app);
  return {};
}

}  // namespace zv::catalog
