// Query strings of the form application/x-www-form-urlencoded.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::vdds_push {

// The pairs in order, "+" read as a space and percent escapes decoded (a malformed escape is
// kept as written); a piece without "=" has an empty value; empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> form_urlencoded_pairs(std::string_view query);

}  // namespace zv::vdds_push
