// The practice-wide setting that switches the orthodontic classes of sessions on.
#pragma once

#include "zelvio/core/sqlite.h"

namespace zv::catalog {

// Its row in cabinet_settings; the value is a JSON boolean.
inline constexpr const char* kClassesEnabledKey = "classes_enabled";

// True only when the row holds the JSON boolean true. A missing row, any other value, a value
// that does not parse and a failed read all give false. Changes nothing.
bool read_classes_enabled(sql::Db& db);

}  // namespace zv::catalog
