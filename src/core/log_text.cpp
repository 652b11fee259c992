/*
 * Puts text in quotes for log lines, escaping control characters and bytes that are not UTF-8.
 */
#include "zelvio/core/log_text.h"

#include <fmt/format.h>

#include "zelvio/core/utf8.h"

namespace zv::log {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto n = utf8_sequence_length(text, i);
    // One bad byte is written as hex, 0xFF as \xFF, and decoding resumes at the very next byte.
    if (n == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const char c = text[i];
    if (n == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
          else
            out += c;
      }
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

// Keeps an absent text, None, apart from an empty one, Some("").
std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quoted(*text) + ")" : "None";
}

}  // namespace zv::log
