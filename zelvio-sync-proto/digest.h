// SHA-256 over parts joined by single zero bytes: the shape of every digest input of the
// codes and of the row re-keying. Private to this library.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <string_view>

namespace zv::sync_proto {

using Digest = std::array<unsigned char, 32>;

// SHA-256 of the parts joined by single zero bytes.
template <class... Parts>
inline Digest sha256_joined(const Parts&... parts) {
  Digest d{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  bool first = true;
  auto add = [&](std::string_view p) {
    if (!first) EVP_DigestUpdate(ctx, "\0", 1);
    first = false;
    EVP_DigestUpdate(ctx, p.data(), p.size());
  };
  (add(parts), ...);
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, d.data(), &len);
  EVP_MD_CTX_free(ctx);
  return d;
}

}  // namespace zv::sync_proto
