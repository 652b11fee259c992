// The standard reason phrases of HTTP status codes, for messages and logs.
#pragma once

#include <string_view>

namespace zv {

// The reason phrase of `status`, or `unknown` for a status without a standard one; each caller
// says what an unknown status reads as in its message.
std::string_view http_reason_phrase(long status, std::string_view unknown);

}  // namespace zv
