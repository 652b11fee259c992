/*
 * Makes random version 4 UUIDs as lower-case text and checks whether a text has the shape of a
 * UUID.
 */
#include "zelvio/core/uuid.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace zv {

void random_bytes(void* buf, std::size_t n) {
  // Without randomness no identifier can be trusted to be unique: stop rather than reuse.
  if (RAND_bytes(static_cast<unsigned char*>(buf), int(n)) != 1) std::abort();
}

std::string uuid_v4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  // The high half of this byte holds the version, 4, and the top two bits of b[8] hold the
  // variant, 10. The other 122 bits stay random.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  // 32 hex digits, 4 dashes and the terminator.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

bool is_uuid_text(const std::string& s) {
  // Only the layout is checked: either letter case and any version pass.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace zv
