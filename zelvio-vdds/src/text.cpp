/*
 * Decodes and encodes UTF-8 by hand and leaves Unicode properties and case mapping to ICU.
 * decode_utf8 is the base: validation, display and the character tests inside trim go through it,
 * so ill-formed bytes turn into U+FFFD in the same way for all of them. Counting and cutting look
 * only at lead and continuation bytes and so rely on valid input. The functions share no state and
 * hand their results back as new values, apart from append_utf8, which extends the caller's
 * string.
 */
#include "text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <cstring>
#include <memory>

namespace zv::vdds {

std::u32string decode_utf8(std::string_view in) {
  std::u32string out;
  out.reserve(in.size());
  char32_t cp = 0;
  int needed = 0, seen = 0;
  // Range allowed for the next continuation byte. It is narrowed only for the second byte after
  // certain lead bytes.
  unsigned lower = 0x80, upper = 0xBF;
  for (size_t i = 0; i < in.size();) {
    const unsigned b = static_cast<unsigned char>(in[i]);
    if (needed == 0) {
      ++i;
      if (b < 0x80) {
        out.push_back(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1, cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // After E0, a second byte below A0 would be an overlong form of a shorter sequence; after
        // ED, one above 9F would encode a surrogate.
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2, cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // After F0, a second byte below 90 would be overlong; after F4, one above 8F would pass
        // U+10FFFF.
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3, cp = b & 0x07;
      } else {
        out.push_back(0xFFFD);
      }
      continue;
    }
    // The bytes E2 82 41 give U+FFFD for the broken start and then "A", so no good character is
    // swallowed.
    if (b < lower || b > upper) {
      // The offending byte is read again as the start of the next sequence.
      needed = seen = 0, cp = 0, lower = 0x80, upper = 0xBF;
      out.push_back(0xFFFD);
      continue;
    }
    ++i;
    // The narrowed range held for the second byte only.
    lower = 0x80, upper = 0xBF;
    // Each continuation byte adds six bits: C3 A9 starts with 3, and 3 << 6 | 0x29 gives U+00E9.
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      out.push_back(cp);
      needed = seen = 0, cp = 0;
    }
  }
  // Input that ends inside a sequence yields one U+FFFD, however many bytes of it were read.
  if (needed != 0) out.push_back(0xFFFD);
  return out;
}

// The value is not checked, so callers pass scalar values; a surrogate would come out as three
// bytes that decode_utf8 rejects.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

// Ill-formed bytes come back as the encoding of U+FFFD and so differ from the input, while a
// genuine U+FFFD in the text survives the round trip.
bool is_valid_utf8(std::string_view bytes) { return encode_utf8(decode_utf8(bytes)) == bytes; }

size_t char_count(std::string_view text) {
  size_t n = 0;
  // Counts the bytes that are not of the form 10xxxxxx, so C3 A9 counts once.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The length in bytes of the UTF-8 sequence that ends at text[end - 1].
static size_t last_char_start(std::string_view text, size_t end) {
  // Steps back over continuation bytes to the index of the byte that starts the last character, at
  // most four bytes before end. end must be above 0, or the subtraction wraps.
  size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

static char32_t char_at(std::string_view text, size_t pos, size_t end) {
  auto cps = decode_utf8(text.substr(pos, end - pos));
  // Bytes that do not decode to exactly one character count as U+FFFD, which is not white space,
  // so trim stops at them.
  return cps.size() == 1 ? cps[0] : 0xFFFD;
}

// ASCII bytes are told apart without decoding: every INI line passes through here.
static bool ascii_space(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

std::string trim(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) < 0x80 &&
         ascii_space(static_cast<unsigned char>(text[begin])))
    ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) < 0x80 &&
         ascii_space(static_cast<unsigned char>(text[end - 1])))
    --end;
  // With ASCII at both ends nothing more can go: a wider space would begin and end with bytes of
  // 0x80 or above. Text that is empty by now also leaves here.
  if (begin == end || (static_cast<unsigned char>(text[begin]) < 0x80 &&
                       static_cast<unsigned char>(text[end - 1]) < 0x80))
    return std::string(text.substr(begin, end - begin));
  while (begin < end) {
    // A stray continuation byte keeps length 1 and decodes to U+FFFD, which ends the loop. ASCII
    // spaces behind a wider one, as in U+00A0 followed by a blank, are also taken here.
    size_t len = 1;
    const unsigned b = static_cast<unsigned char>(text[begin]);
    if (b >= 0xF0)
      len = 4;
    else if (b >= 0xE0)
      len = 3;
    else if (b >= 0xC0)
      len = 2;
    if (begin + len > end ||
        !u_isUWhiteSpace(static_cast<UChar32>(char_at(text, begin, begin + len))))
      break;
    begin += len;
  }
  while (end > begin) {
    const size_t start = last_char_start(text, end);
    if (start < begin || !u_isUWhiteSpace(static_cast<UChar32>(char_at(text, start, end)))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

static char ascii_fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_fold(a[i]) != ascii_fold(b[i])) return false;
  }
  return true;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// Full Unicode case mapping (root locale) by one of ICU's UTF-8 mappers.
static std::string map_case(std::string_view text,
                            int32_t (*mapper)(const UCaseMap*, char*, int32_t, const char*, int32_t,
                                              UErrorCode*)) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  // Case mapping can lengthen text, so the buffer starts larger than the input. If it is still too
  // small, ICU reports the length it needs and the second call uses exactly that.
  std::string out(text.size() * 3 + 4, '\0');
  status = U_ZERO_ERROR;
  int32_t n = mapper(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                     static_cast<int32_t>(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n), '\0');
    status = U_ZERO_ERROR;
    n = mapper(map.get(), out.data(), n, text.data(), static_cast<int32_t>(text.size()), &status);
  }
  // On failure the caller gets the text back unmapped, with no sign of the error.
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string unicode_lower(std::string_view text) { return map_case(text, &ucasemap_utf8ToLower); }
std::string unicode_upper(std::string_view text) { return map_case(text, &ucasemap_utf8ToUpper); }

std::string first_chars(std::string_view text, size_t n) {
  size_t i = 0, seen = 0;
  while (i < text.size()) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Stops only at the start of a character, so the nth one keeps its continuation bytes: one
      // character of C3 A9 61 is C3 A9.
      if (seen == n) break;
      ++seen;
    }
    ++i;
  }
  return std::string(text.substr(0, i));
}

bool is_ascii_alnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return u_isUAlphabetic(static_cast<UChar32>(c));
}
bool is_alnum_unicode(char32_t c) {
  if (c < 0x80) return is_ascii_alnum(c);
  const auto t = u_charType(static_cast<UChar32>(c));
  return u_isUAlphabetic(static_cast<UChar32>(c)) || t == U_DECIMAL_DIGIT_NUMBER ||
         t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_lowercase(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_isULowercase(static_cast<UChar32>(c));
}

std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t limit) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // Catches both an empty string and a lone "+".
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so n cannot overflow. With the limit 4294967295 and n at
    // 429496729, a next digit of 5 passes, while 6 gives (limit - 6) / 10 = 429496728 and is
    // refused.
    if (n > (limit - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  auto n = parse_unsigned(s, UINT32_MAX);
  if (!n) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

std::optional<uint64_t> parse_u64(std::string_view s) { return parse_unsigned(s, UINT64_MAX); }

std::string errno_text(int err) { return std::strerror(err); }

std::string display(std::string_view path) { return encode_utf8(decode_utf8(path)); }

}  // namespace zv::vdds
