// Trimming and case of texts by bytes, where only ASCII characters take part; each caller names
// the bytes it counts as space, since the formats it reads differ on that.
#pragma once

#include <string>
#include <string_view>

namespace zv {

// The six bytes the C library's isspace takes in the "C" locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\f\v";

// The text without any of `spaces` at either end (a view into `text`).
inline std::string_view trim_ascii(std::string_view text, std::string_view spaces = kAsciiSpace) {
  const auto begin = text.find_first_not_of(spaces);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(spaces) - begin + 1);
}

// The text with ASCII capitals in lower case; every other byte as it is.
inline std::string ascii_lower_text(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace zv
