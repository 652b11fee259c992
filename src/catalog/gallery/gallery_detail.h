// What the gallery's files share: the log target, the locked catalogue and the small text
// helpers of the statements.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::catalog {

inline constexpr const char* kGalleryLog = "zelvio_lib::catalog::gallery";

// "?,?,?" for three values.
std::string placeholders(std::size_t n);

// The text with '\', '%' and '_' escaped by '\', so that a LIKE ... ESCAPE '\' pattern made
// from it matches it literally.
std::string escape_like(std::string_view text);

// A JSON string or null.
// The rows of a listing as one JSON array, in their order.
ordered_json to_array(std::vector<ordered_json> rows);

}  // namespace zv::catalog
