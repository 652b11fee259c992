// Random version 4 UUIDs, lower-case hyphenated.
#pragma once

#include <string>

namespace zv {

std::string uuid_v4();
// Fills the buffer from the system's cryptographic generator.
void random_bytes(void* buf, std::size_t n);
// True for a hyphenated 8-4-4-4-12 hex text (any case).
bool is_uuid_text(const std::string& s);

}  // namespace zv
