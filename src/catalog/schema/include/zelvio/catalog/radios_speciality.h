// The one speciality that radiology images are filed under.
#pragma once

#include <optional>
#include <string>

#include "zelvio/core/sqlite.h"

namespace zv::catalog {

// Read only: the live row whose id is 'radios' or whose label names radiology; active rows win
// ties. Empty when there is none, or when the read fails.
std::optional<std::string> find_radios_speciality(sql::Db& db);

// The same, creating 'radios' as the last speciality when none is found; empty if that fails.
std::optional<std::string> find_or_create_radios_speciality(sql::Db& db);

}  // namespace zv::catalog
