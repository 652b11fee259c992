#include "zelvio/catalog/seeds/composition_sources.h"

namespace zv::catalog {

Status ensure_composition_sources_column(sql::Db& db) {
  ZV_TRY(
      std::int64_t present,
      db.query_value<std::int64_t>(
          "SELECT COUNT(*) FROM pragma_table_info('photos') WHERE name = 'composition_sources'"));
  if (present == 0) ZV_TRY_VOID(db.exec("ALTER TABLE photos ADD COLUMN composition_sources TEXT"));
  return {};
}

}  // namespace zv::catalog
