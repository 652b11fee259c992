// Which speciality radiographs go under.
#pragma once

#include <optional>
#include <string>

#include "zelvio/core/sqlite.h"

namespace zv::catalog {

// Looks only: among undeleted rows with the id 'radios' or a radiology word as label, a row in
// use beats an archived one, then 'radios' beats the others, then the lower sort order.
// Nothing found and a failed read both give no value.
std::optional<std::string> find_radios_speciality(sql::Db& db);

// As find_radios_speciality; when it finds nothing, a 'Radios' row is added at the end of the
// list and looked for again. No value when that still finds nothing.
std::optional<std::string> find_or_create_radios_speciality(sql::Db& db);

}  // namespace zv::catalog
