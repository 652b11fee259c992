// Outside text inside a log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::log {

// Control characters written as \n, \r, \t or \uXXXX, so that one message stays one line.
std::string escape_controls(std::string_view s);

// A text as its debug form shows it: between double quotes, backslashes and quotes escaped,
// control characters as \n, \t, \r, \0 or \u{..}, bytes that are not UTF-8 as \x...
std::string debug_quoted(std::string_view text);
// "None", or "Some(" and the debug form of the text and ")".
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace zv::log
