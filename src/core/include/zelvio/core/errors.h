// Texts of system errors as the user and the log see them: "<description> (os error N)".
#pragma once

#include <string>
#include <system_error>

namespace zv {

// "No such file or directory (os error 2)"; for errno values.
std::string os_error_text(int err);
// Same form for an error code of the system category; other categories give their message.
std::string error_code_text(const std::error_code& ec);
// The text of the current errno.
std::string last_os_error_text();

}  // namespace zv
