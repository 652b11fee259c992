// A patient's evolution over time: its sessions, its photos in capture order and the custom
// labels those photos carry, read under one hold of the catalogue lock.
#pragma once

#include <string>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::catalog {

// {labelGroups, photos, sessions}. Rows in the trash are left out of all three: trashed
// sessions, trashed photos and the photos of trashed sessions. An unknown patient gives three
// empty lists; the first database error answers its text and nothing else.
Result<json> evolution_get_patient_data(CatalogState& state, const std::string& patient_id);

}  // namespace zv::catalog
