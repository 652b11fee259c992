// Per-user data protection: bytes sealed so that only the same user on the same machine can
// open them again. Stands in for the desktop's per-user protection of saved passwords.
//
// The seal is AES-256-GCM under a random 32-byte key kept in the file "protect.key" of
// app_local_data_dir(). The key file is created on first use (mode 0600, in a folder created
// owner-only when it is missing) and is never logged nor handed out. A key file that is not a
// regular file owned by the user, is readable or writable by others, or is not exactly 32
// bytes is refused, not repaired: protect and unprotect then fail until the file is fixed or
// removed, so that no secret is sealed with a key others may have read.
//
// Sealed form: version byte (1) | 12-byte random nonce | ciphertext | 16-byte tag; the version
// byte is authenticated too.
//
// Thread-safe; the key file is read on every call, so separate processes of the same user
// share it.
#pragma once

#include <vector>

#include "zelvio/core/result.h"

namespace zv::host {

using Bytes = std::vector<unsigned char>;

// The sealed bytes; fails when the key cannot be obtained or created.
Result<Bytes> protect(const Bytes& plain);
// The original bytes; fails when the key cannot be obtained, the data is too short or of an
// unknown version, or the tag does not match (altered data, or another user's key).
Result<Bytes> unprotect(const Bytes& sealed);

}  // namespace zv::host
