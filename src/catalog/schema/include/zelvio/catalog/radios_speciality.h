// The speciality under which X-ray sessions are filed.
#pragma once

#include <optional>
#include <string>

#include "zelvio/core/sqlite.h"

namespace zv::catalog {

// The id of the live speciality used for X-rays: id 'radios', or a label that reads radio,
// radios, radiographie, radiographies or radiologie once trimmed and lower-cased. A
// non-archived row comes first, then the one with id 'radios', then the lowest sort_order.
// Nothing when no row matches or the read fails. Changes nothing.
std::optional<std::string> find_radios_speciality(sql::Db& db);

// The same, after adding the speciality 'radios' ("Radios", last in the order) when none
// matches; nothing when that fails too.
std::optional<std::string> find_or_create_radios_speciality(sql::Db& db);

}  // namespace zv::catalog
