// How a zelvio:// link is taken in, and how it is written to the log: its query may name a
// patient.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv {

// The standard text of a URL, for the links this application receives; none when the text is
// no URL (no scheme). Only what changes a zelvio:// link is done: surrounding controls and
// blanks are trimmed, tabs and line ends removed, the scheme checked and lower-cased, and the
// bytes that no part of such a URL keeps as they are (controls, non-ASCII, blank, '"', '<',
// '>') percent-encoded. Hosts are kept opaque and paths are not normalised. The result is
// stable: serialising it again gives it.
std::optional<std::string> serialize_url(std::string_view in);

// A zelvio:// link with only the query keys id, info, prxnr and system kept, followed by
// " ({n} paramètre(s) masqué(s))" when others were hidden; any other text as it is.
std::string redact_deep_link_for_log(std::string_view text);

}  // namespace zv
