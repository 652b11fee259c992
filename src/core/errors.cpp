#include "zelvio/core/errors.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace zv {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, err);
}

std::string error_code_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace zv
