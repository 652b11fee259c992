// Which speciality radiographs go under.
#pragma once

#include <optional>
#include <string>

#include "zelvio/core/sqlite.h"

namespace zv::catalog {

// The catalogue's speciality for radiographs, if it has one; the query in the source says which
// row wins when several could. Read-only; a database error reads as none.
std::optional<std::string> find_radios_speciality(sql::Db& db);

// The same, but a catalogue without one gets a 'Radios' speciality first.
std::optional<std::string> find_or_create_radios_speciality(sql::Db& db);

}  // namespace zv::catalog
