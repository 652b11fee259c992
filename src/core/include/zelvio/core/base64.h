// Standard base64 with padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

std::string base64_encode(const void* data, std::size_t n);
inline std::string base64_encode(std::string_view s) { return base64_encode(s.data(), s.size()); }
// Nothing when the text is not valid base64.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text);

}  // namespace zv
