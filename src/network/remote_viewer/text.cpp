/*
 * Trims, tests for blankness and shortens UTF-8 text by whole characters, reading it with the same
 * lead_only setting throughout.
 */
#include "remote_internal.h"
#include "zelvio/core/utf8.h"

namespace zv::remote_viewer {

std::string trim_unicode_space(std::string_view s) {
  return std::string(trim_unicode_white_space(s, Utf8Reading::lead_only, StrayByte::as_code_point));
}

bool is_blank(std::string_view s) { return trim_unicode_space(s).empty(); }

std::string first_scalars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    // Steps over a whole character, so none is split: two from "éab" give three bytes.
    i += decode_utf8_lead(s, i, Utf8Reading::lead_only).size;
    ++count;
  }
  return std::string(s.substr(0, i));
}

}  // namespace zv::remote_viewer
