// How a zelvio:// link is written to the log: its query may name a patient.
#pragma once

#include <string>
#include <string_view>

namespace zv {

// A zelvio:// link with only the query keys id, info, prxnr and system kept, followed by
// " ({n} paramètre(s) masqué(s))" when others were hidden; any other text as it is.
std::string redact_deep_link_for_log(std::string_view text);

}  // namespace zv
