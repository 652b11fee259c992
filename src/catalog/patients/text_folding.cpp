/*
 * Reduces names to plain comparison keys: lower case, no accents, runs of separators turned into
 * one space. fold_name picks the route: pure ASCII text goes through a lookup table alone, other
 * text is first decomposed by ICU and then walked one code point at a time. Both routes use the
 * same table for ASCII, so a letter folds alike whichever route is taken. The remaining functions
 * trim, lower-case, measure and recognise dates in UTF-8 text, without relying on the folding.
 */
#include "zelvio/catalog/patients/text_folding.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>

#include "zelvio/core/ascii.h"
#include "zelvio/core/text.h"
#include "zelvio/core/utf8.h"

namespace zv::catalog {

namespace {

// Covers the three mark categories. After decomposition "é" is "e" followed by U+0301, so skipping
// marks leaves the bare letter.
bool is_mark(UChar32 c) {
  const auto t = u_charType(c);
  return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK;
}

bool is_white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Besides white space, these are apostrophes, quotes and accents typed as such, the full stop, and
// hyphens or dashes. "Jean-Pierre" and "Jean Pierre" therefore both fold to "jean pierre".
bool is_separator(UChar32 c) {
  switch (c) {
    case 0x27:
    case 0x2D:
    case 0x2E:
    case 0x60:
    case 0xB4:
    case 0x2BC:
    case 0x2018:
    case 0x2019:
      return true;
    default:
      return (c >= 0x2010 && c <= 0x2015) || is_white_space(c);
  }
}

// What folding does with each ASCII character, worked out once from the same Unicode
// properties as for the rest: names are mostly ASCII, and this keeps ICU off that path.
enum class AsciiKind : char { Separator, Keep };
struct AsciiTable {
  std::array<AsciiKind, 128> kind{};
  std::array<char, 128> lower{};
  AsciiTable() {
    for (int c = 0; c < 128; ++c) {
      kind[c] = is_separator(c) ? AsciiKind::Separator : AsciiKind::Keep;
      lower[c] = ascii_lower(char(c));
    }
  }
};
// Built on the first call; the language runs a local static's initialiser once even if several
// threads arrive together.
const AsciiTable& ascii_table() {
  static const AsciiTable t;
  return t;
}

// A code point with no UTF-8 form, such as a lone surrogate, sets err and adds nothing.
void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, c, err);
  if (!err) out.append(buf, std::size_t(n));
}

// The character's full lower-case mapping, taken alone (no context), with the ligature
// replacements and without the marks the mapping may produce.
void append_folded_char(std::string& out, UChar32 c) {
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, c);
  UChar dst[8];
  UErrorCode st = U_ZERO_ERROR;
  // A mapping that does not fit dst counts as a failure, and the character is then kept as it
  // came.
  int32_t n = u_strToLower(dst, 8, src, src_len, "", &st);
  if (U_FAILURE(st)) {
    append_utf8(out, c);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 m;
    U16_NEXT(dst, i, n, m);
    if (is_mark(m)) continue;
    // Only small letters are listed because the mapping has already run: "Æ" arrives here as 0xE6
    // and becomes "ae".
    switch (m) {
      case 0xDF:
        out += "ss";
        break;
      case 0xE6:
        out += "ae";
        break;
      case 0x153:
        out += "oe";
        break;
      default:
        append_utf8(out, m);
    }
  }
}

bool all_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Needs pure ASCII input, as each byte indexes a table of 128 entries.
std::string fold_ascii(std::string_view text) {
  const auto& t = ascii_table();
  std::string out;
  out.reserve(text.size());
  // A separator is only remembered here and written before the next kept character, so none
  // appears at either end: " Jean--Luc. " gives "jean luc".
  bool pending = false;
  for (unsigned char c : text) {
    if (t.kind[c] == AsciiKind::Separator) {
      if (!out.empty()) pending = true;
      continue;
    }
    if (pending) {
      out += ' ';
      pending = false;
    }
    out += t.lower[c];
  }
  return out;
}

}  // namespace

std::string fold_name(std::string_view text) {
  if (all_ascii(text)) return fold_ascii(text);

  UErrorCode st = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(st);
  const auto src =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  icu::UnicodeString d = U_SUCCESS(st) ? nfd->normalize(src, st) : src;
  // If ICU cannot normalise, folding goes on with the undecomposed text.
  if (U_FAILURE(st)) d = src;

  const auto& t = ascii_table();
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (int32_t i = 0; i < d.length();) {
    const UChar32 c = d.char32At(i);
    // Advances before the tests below, so their continue cannot stall the loop.
    i += U16_LENGTH(c);
    if (is_mark(c)) continue;
    if (c < 0x80 ? t.kind[c] == AsciiKind::Separator : is_separator(c)) {
      if (!out.empty()) pending = true;
      continue;
    }
    if (pending) {
      out += ' ';
      pending = false;
    }
    if (c < 0x80)
      out += t.lower[c];
    else
      append_folded_char(out, c);
  }
  return out;
}

// Tests the shape only, digits with hyphens at positions 4 and 7, not the range of month or day.
// "1984-05-12T08:30" gives "1984-05-12".
std::optional<std::string> parse_iso_date_prefix(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view s = trim_unicode(*text);
  if (s.size() < 10) return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i) {
    const char c = s[i];
    const bool ok = (i == 4 || i == 7) ? c == '-' : (c >= '0' && c <= '9');
    if (!ok) return std::nullopt;
  }
  return std::string(s.substr(0, 10));
}

std::string_view trim_unicode(std::string_view text) {
  return trim_unicode_white_space(text, Utf8Reading::strict, StrayByte::not_space);
}

std::string to_lower_unicode(std::string_view text) {
  if (all_ascii(text)) return ascii_lower_text(text);
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  // The root locale keeps the result independent of the machine's language settings. Unlike
  // append_folded_char, this lowers the text as a whole, so context counts, as for a final Greek
  // sigma.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Counts code points, not bytes: a precomposed "é" is two bytes but counts one, while "e" plus a
// combining accent counts two.
std::size_t utf8_length(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto len = int32_t(text.size());
  std::size_t n = 0;
  for (int32_t i = 0; i < len; ++n) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    (void)c;
  }
  return n;
}

}  // namespace zv::catalog
