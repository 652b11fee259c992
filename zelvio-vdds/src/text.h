// Text helpers of the bridge program: UTF-8 decoding and encoding as the WHATWG Encoding
// Standard defines them, the White_Space trim, ASCII-only case folding, and ICU's full
// lower-casing and letter properties.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::vdds {

// Decodes UTF-8, each maximal ill-formed subsequence becoming U+FFFD.
std::u32string decode_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view text);
bool is_valid_utf8(std::string_view bytes);
// The number of Unicode scalar values of valid UTF-8 text.
size_t char_count(std::string_view text);

// Removes the characters with the Unicode White_Space property at both ends.
std::string trim(std::string_view text);
bool is_blank(std::string_view text);

// Equal after folding A-Z to a-z, nothing else folded.
bool ascii_ieq(std::string_view a, std::string_view b);
std::string ascii_upper(std::string_view text);
// Full Unicode lower-casing (root locale).
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);
// The first n Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view text, size_t n);

bool is_ascii_alnum(char32_t c);
bool is_ascii_digit(char32_t c);
bool is_hex_digit(char c);
// ASCII letters, and other characters with the Alphabetic property.
bool is_letter(char32_t c);
// Alphabetic, or a number of any kind (decimal digit, letter number, other number).
bool is_alnum_unicode(char32_t c);
bool is_lowercase(char32_t c);

// An optional "+" and decimal digits worth at most the limit, else none.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t limit);
std::optional<uint32_t> parse_u32(std::string_view text);
std::optional<uint64_t> parse_u64(std::string_view text);

// The system's text for an errno value.
std::string errno_text(int err);
// A path as shown in log lines: its bytes read as UTF-8, ill-formed parts as U+FFFD.
std::string display(std::string_view path);

}  // namespace zv::vdds
