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

}  // namespace zv
