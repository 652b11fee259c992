#include "remote_internal.h"

namespace zv::remote {

namespace {

// The length of the UTF-8 sequence starting at s[i] and its code point; invalid bytes count
// as one byte of their own.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) n = 1;
  if (n == 1) {
    cp = c;
    return 1;
  }
  cp = c & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return n;
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

}  // namespace

std::string trim_unicode_space(std::string_view s) {
  std::size_t begin = 0, end = 0, i = 0;
  bool seen = false;
  while (i < s.size()) {
    char32_t cp;
    const std::size_t n = decode_at(s, i, cp);
    if (!white_space(cp)) {
      if (!seen) begin = i;
      seen = true;
      end = i + n;
    }
    i += n;
  }
  return seen ? std::string(s.substr(begin, end - begin)) : std::string();
}

bool is_blank(std::string_view s) { return trim_unicode_space(s).empty(); }

std::string first_scalars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    char32_t cp;
    i += decode_at(s, i, cp);
    ++count;
  }
  return std::string(s.substr(0, i));
}

}  // namespace zv::remote
