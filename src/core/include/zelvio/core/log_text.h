// Outside text inside a log line.
#pragma once

#include <string>
#include <string_view>

namespace zv::log {

// Control characters written as \n, \r, \t or \uXXXX, so that one message stays one line.
std::string escape_controls(std::string_view s);

}  // namespace zv::log
