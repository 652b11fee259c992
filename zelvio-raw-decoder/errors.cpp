/*
 * Formats error texts; without a cause the report has just the `Error:` part and no `Caused by:`
 * block.
 */
#include "errors.h"

#include <cstring>

namespace zv::raw_decoder {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string error_report(const Error& e) {
  std::string out = "Error: " + e.message;
  if (e.cause) out += "\n\nCaused by:\n    " + *e.cause;
  out += '\n';
  return out;
}

}  // namespace zv::raw_decoder
