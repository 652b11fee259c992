// Helpers shared by the files of this folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/time.h"

namespace zv::email {

inline constexpr const char* kLogTarget = "zelvio_lib::export::email";

// The open catalogue under its lock: "Lock error: " and the lock's text when it is poisoned,
// "Catalogue non ouvert" when no catalogue is open.
Result<catalog::CatalogGuard> lock_catalog(catalog::CatalogState& state);

// One console line on standard output, flushed.
void print_line(const std::string& line);

// RFC 3339 in UTC with "Z", a fraction only when it is not zero.
std::string format_utc_z(SysTime t);

// Text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

}  // namespace zv::email
