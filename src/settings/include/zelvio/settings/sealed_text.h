// Secrets kept in settings files: sealed with host::protect and written "zvprot:" + Base64,
// so that only this user on this machine can read them back. A text without the prefix is a
// secret in the clear (an older or foreign file) that the caller should seal and write back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zelvio/core/result.h"

namespace zv::settings {

bool is_sealed_text(std::string_view stored);
// The sealed form; fails with host::protect's text when no key can be had.
Result<std::string> seal_text(std::string_view plain);
// The text in the clear; nothing when it cannot be opened (damaged, or another user's key).
std::optional<std::string> unseal_text(std::string_view stored);

}  // namespace zv::settings
