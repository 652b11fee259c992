// The text rules of the practice programs' files: values trimmed of ASCII white space, names
// compared in lower case.
#pragma once

#include <string>
#include <string_view>

namespace zv::vdds_push {

inline bool is_ascii_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The text without white space at both ends.
inline std::string trimmed(std::string_view s) {
  while (!s.empty() && is_ascii_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Trimmed, ASCII letters in lower case.
inline std::string lower_trimmed(std::string_view s) {
  std::string t = trimmed(s);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return t;
}

}  // namespace zv::vdds_push
