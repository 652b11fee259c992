/*
 * Encodes bytes as padded base64 through OpenSSL and decodes such text with a strict parser that
 * gives nothing at the first character out of place.
 */
#include "zelvio/core/base64.h"

#include <openssl/evp.h>

#include <cstdint>

namespace zv {

std::string base64_encode(const void* data, std::size_t n) {
  // Each group of up to 3 bytes gives 4 characters: n = 4 gives 4 * (6 / 3) = 8. EVP_EncodeBlock
  // also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            static_cast<const unsigned char*>(data), int(n));
  out.resize(std::size_t(len));
  return out;
}

// By hand: EVP_DecodeBlock passes over blanks and misplaced padding ("Zm=v", "Z===").
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding only at the very end: "xx==" or "xxx=".
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      // Padding counts as zero bits, while a '=' elsewhere reaches sextet and is refused. "Zm8="
      // has pad 1: 25, 38, 60 and 0 make 0x666F00, of which 0x66 and 0x6F are kept.
      int v = k >= 4 - pad ? 0 : sextet(text[i + std::size_t(k)]);
      if (v < 0) return std::nullopt;
      group = group << 6 | std::uint32_t(v);
    }
    out.push_back(static_cast<unsigned char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>(group >> 8));
    if (pad < 1) out.push_back(static_cast<unsigned char>(group));
  }
  return out;
}

}  // namespace zv
