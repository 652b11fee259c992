// Where X-ray sessions are filed among the specialities.
#pragma once

#include <optional>
#include <string>

#include "zelvio/core/sqlite.h"

namespace zv::catalog {

// Looks up (read only) the live speciality X-rays go to, by its id or by one of the radiology
// labels the statement lists, preferring active rows, then the 'radios' id, then the sort order.
// Empty when nothing matches or the query fails.
std::optional<std::string> find_radios_speciality(sql::Db& db);

// As above, but first adds the 'radios' speciality at the end of the order when the lookup finds
// none; empty if it still finds none.
std::optional<std::string> find_or_create_radios_speciality(sql::Db& db);

}  // namespace zv::catalog
