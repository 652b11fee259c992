/*
 * Decodes, checks, repairs, lower-cases and trims UTF-8 held in byte strings. next() is the strict
 * decoder behind validation, decoding and repair, while decode_utf8_lead() offers looser readings
 * to the functions whose caller chooses one. Both work on one sequence at a given index, and the
 * loops above them advance by the length they report. Where next() reports length 0, its callers
 * stop or step a single byte, so bad input cannot stall a loop.
 */
#include "zelvio/core/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace zv {

namespace {

// The code point at `i` and its length; 0 as length for an invalid sequence.
std::pair<char32_t, std::size_t> next(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The count of leading one bits gives the length. A continuation byte or 0xF8 and above matches
  // no pattern and gets 0.
  const std::size_t n = c < 0x80           ? 1
                        : (c >> 5) == 0x6  ? 2
                        : (c >> 4) == 0xE  ? 3
                        : (c >> 3) == 0x1E ? 4
                                           : 0;
  if (n == 0 || i + n > s.size()) return {0, 0};
  // The mask keeps the payload bits of the lead: for two bytes 0xFF >> 3 is 0x1F, so 0xC3 gives 3.
  char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (d & 0x3F);
  }
  // The smallest code point that needs each length, indexed by that length. A smaller value is
  // overlong: C0 A0 decodes to 0x20, below 0x80, and is refused.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = next(text, i).second;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  // A code point takes at least one byte, so the byte count is always enough room.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = next(text, i);
    out.push_back(n ? cp : U'\uFFFD');
    // Only one byte is skipped after a failure, so the bytes behind it get their own chance to
    // start a sequence. A cut E2 80 at the end therefore yields two replacement characters.
    i += n ? n : 1;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    // The high bits go in the lead and six bits in each following byte: U+00E9 splits into 3 and
    // 0x29, giving C3 A9.
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = next(text, i);
    if (n) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      // These three bytes are U+FFFD, one for each byte that starts no valid sequence.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Returns 0 for an ill-formed or cut sequence. The index must lie inside the text, as the first
// byte is read unchecked.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  // Starting at C2 already rules out overlong two-byte forms, so the range test at the end needs
  // only the longer lengths.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

Utf8Lead decode_utf8_lead(std::string_view s, std::size_t i, Utf8Reading reading) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The result for any refused byte: its own value with size 1, never 0, so that callers can
  // always advance by size.
  const Utf8Lead alone{b, 1, false};
  if (b < 0x80) return {b, 1, true};
  if (reading == Utf8Reading::strict) {
    const auto [cp, n] = next(s, i);
    return n ? Utf8Lead{cp, n, true} : alone;
  }
  const std::size_t n = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return alone;
  char32_t cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    // Under lead_only this test is skipped and the low six bits are taken from whatever follows:
    // C3 28 reads as 3 << 6 | 0x28, which is 0xE8.
    if (reading == Utf8Reading::continuation_checked && (c & 0xC0) != 0x80) return alone;
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, n, true};
}

char32_t simple_lower_case(char32_t code_point) {
  // Created once, on first use, so the mapping does not depend on the locale the process has set.
  // If the system lacks this locale, only A to Z are lowered.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (utf8 != locale_t(0)) return char32_t(towlower_l(wint_t(code_point), utf8));
  return (code_point >= 'A' && code_point <= 'Z') ? code_point + ('a' - 'A') : code_point;
}

std::string simple_lower_case_utf8(std::string_view text, Utf8Reading reading) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Lead c = decode_utf8_lead(text, i, reading);
    if (c.well_formed)
      append_utf8(out, simple_lower_case(c.code_point));
    else
      out += text[i];
    i += c.size;
  }
  return out;
}

std::string_view trim_unicode_white_space(std::string_view text, Utf8Reading reading,
                                          StrayByte stray) {
  const auto space = [&](const Utf8Lead& d) {
    return (d.well_formed || stray == StrayByte::as_code_point) &&
           is_unicode_white_space(d.code_point);
  };
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Lead d = decode_utf8_lead(text, begin, reading);
    if (!space(d)) break;
    begin += d.size;
  }
  // The end is found walking forwards: the sequences' bounds are only known from their leads.
  std::size_t end = begin;
  // The end moves only past something that is not space, so inner spaces stay and a trailing run
  // is left out. For text that is all space it never moves, and the result is empty.
  for (std::size_t i = begin; i < text.size();) {
    const Utf8Lead d = decode_utf8_lead(text, i, reading);
    i += d.size;
    if (!space(d)) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace zv
