/*
 * Builds text and JSON pieces for the gallery's statements: value marks, escaped LIKE text and row
 * arrays.
 */
#include "gallery_detail.h"

namespace zv::catalog {

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Only these three gain a backslash: "a_b%" becomes "a\_b\%".
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

ordered_json to_array(std::vector<ordered_json> rows) {
  ordered_json out = ordered_json::array();
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

}  // namespace zv::catalog
