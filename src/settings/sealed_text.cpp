/*
 * Turns a text into a storable form and back: the bytes go through host::protect, then base64,
 * behind a prefix that tells sealed values from plain ones, and unsealing undoes these steps in
 * reverse order.
 */
#include "zelvio/settings/sealed_text.h"

#include <openssl/crypto.h>

#include "zelvio/core/base64.h"
#include "zelvio/host/protect.h"

namespace zv::settings {

constexpr std::string_view kSealedPrefix = "zvprot:";

bool is_sealed_text(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

Result<std::string> seal_text(std::string_view plain) {
  host::Bytes bytes(plain.begin(), plain.end());
  auto sealed = host::protect(bytes);
  // Cleared before the result is checked, so the plaintext copy is wiped on the failure path too.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!sealed) return std::move(sealed).take_error();
  return std::string(kSealedPrefix) + base64_encode(sealed->data(), sealed->size());
}

std::optional<std::string> unseal_text(std::string_view stored) {
  if (!is_sealed_text(stored)) return std::nullopt;
  auto raw = base64_decode(stored.substr(kSealedPrefix.size()));
  if (!raw) return std::nullopt;
  auto plain = host::unprotect(*raw);
  if (!plain) return std::nullopt;
  std::string out(plain->begin(), plain->end());
  OPENSSL_cleanse(plain->data(), plain->size());
  return out;
}

}  // namespace zv::settings
