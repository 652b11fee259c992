// Trimming and case of texts by bytes, where only ASCII characters take part; each caller names
// the bytes it counts as space, since the formats it reads differ on that.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zelvio/core/ascii.h"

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
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Whether a file name's leading dot can start its extension. `starts_the_stem`, as
// std::filesystem reads names: ".profile" has no extension. `starts_the_extension`: ".jpg" has
// "jpg", for names given by cameras and phones, which may have an empty stem.
enum class LeadingDot { starts_the_stem, starts_the_extension };

// A file name's extension, after its last dot, with ASCII capitals in lower case ("" for "a.");
// none when the name has no dot that starts one.
inline std::optional<std::string> lower_extension(
    std::string_view file_name, LeadingDot leading = LeadingDot::starts_the_stem) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || (dot == 0 && leading == LeadingDot::starts_the_stem))
    return std::nullopt;
  return ascii_lower_text(file_name.substr(dot + 1));
}

}  // namespace zv
