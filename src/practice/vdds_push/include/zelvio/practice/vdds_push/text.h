// The text rules of the practice programs' files: values trimmed of ASCII white space, names
// compared in lower case.
#pragma once

#include <string>
#include <string_view>

#include "zelvio/core/text.h"

namespace zv::vdds_push {

// The text without white space at both ends.
inline std::string trimmed(std::string_view s) { return std::string(trim_ascii(s)); }

// Trimmed, ASCII letters in lower case.
inline std::string lower_trimmed(std::string_view s) { return ascii_lower_text(trim_ascii(s)); }

}  // namespace zv::vdds_push
