// UTF-8 as the system reads outside text: an invalid sequence (bad lead or continuation byte,
// overlong form, surrogate, value past U+10FFFF) counts as one U+FFFD for its first byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

std::vector<char32_t> decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t code_point);
// Whether the text is UTF-8 throughout.
bool is_valid_utf8(std::string_view text);
// The text with every invalid sequence written as U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not valid there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// The three readings of UTF-8 found in the system's texts. `lead_only`: a sequence's length
// comes from its lead byte's top bits alone (110xxxxx 2, 1110xxxx 3, 11110xxx 4), continuation
// bytes are not looked at, overlong forms, surrogates and values past U+10FFFF pass.
// `continuation_checked`: the same, but each continuation byte must be 10xxxxxx. `strict`:
// well-formed UTF-8 only, as decode_utf8 reads it.
enum class Utf8Reading { lead_only, continuation_checked, strict };

struct Utf8Lead {
  char32_t code_point;  // the byte's own value when not well formed
  std::size_t size;     // 1 when not well formed
  bool well_formed;
};

// The sequence at s[i], for i < s.size(). A byte that starts no sequence the reading accepts
// (including one cut by the end of the text) gives the byte alone, not well formed; what it then
// stands for (itself, U+FFFD, '?') is the caller's rule.
Utf8Lead decode_utf8_lead(std::string_view s, std::size_t i, Utf8Reading reading);

// Unicode's simple lower-case mapping of one code point, from the C library's C.UTF-8 tables
// (ASCII only where those are missing).
char32_t simple_lower_case(char32_t code_point);

// The text with each sequence that is well formed as `reading` reads it in simple lower case;
// every other byte as it is.
std::string simple_lower_case_utf8(std::string_view text, Utf8Reading reading);

// Characters of Unicode's White_Space property.
constexpr bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// What a byte that is not well formed counts as when trimming: the code point of its own value
// (a stray 0x85 or 0xA0 is then space), or never space.
enum class StrayByte { as_code_point, not_space };

// The text without Unicode white space at either end, read forwards with decode_utf8_lead (a
// view into `text`).
std::string_view trim_unicode_white_space(std::string_view text, Utf8Reading reading,
                                          StrayByte stray);

}  // namespace zv
