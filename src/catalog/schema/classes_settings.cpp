/*
 * Reads the stored switch in stages, each of which falls back to off, so callers get a plain bool
 * and have no error to handle.
 */
#include "zelvio/catalog/schema/classes_settings.h"

#include <string>

#include "zelvio/core/json.h"

namespace zv::catalog {

bool read_classes_enabled(sql::Db& db) {
  auto value =
      db.query_optional("SELECT value FROM cabinet_settings WHERE id = ?1", {kClassesEnabledKey},
                        [](const sql::Row& r) { return r.get<std::string>(0); });
  // Tests the read first and the row second; only then is there a text to parse.
  if (!value.ok() || !*value) return false;
  auto parsed = parse_json(**value);
  return parsed.ok() && parsed->is_boolean() && parsed->get<bool>();
}

}  // namespace zv::catalog
