// The column of the photos table that records the sources of a planche (a composite board).
#pragma once

#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

// Adds photos.composition_sources (TEXT) when the table lacks it; the database error otherwise.
Status ensure_composition_sources_column(sql::Db& db);

}  // namespace zv::catalog
