// Which speciality radiographs go under.
#pragma once

#include <optional>
#include <string>

#include "zelvio/core/sqlite.h"

namespace zv::catalog {

// The live speciality with id 'radios' or a label such as "Radio" or "Radiologie": an active
// one before an archived one, 'radios' itself before the others. None when there is no such
// row or it cannot be read.
std::optional<std::string> find_radios_speciality(sql::Db& db);

// As above, after adding a 'Radios' speciality, last in the order, when there is none.
std::optional<std::string> find_or_create_radios_speciality(sql::Db& db);

}  // namespace zv::catalog
