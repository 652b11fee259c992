#include "zelvio/core/deep_link_redaction.h"

#include "zelvio/core/ascii.h"

namespace zv {

namespace {

// Whether the text's scheme is "zelvio" in any letter case, as the patient launch accepts it:
// blanks before it (any byte that is no ASCII letter) are passed over, the "//" is optional.
bool has_zelvio_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = text.substr(0, colon);
  while (!scheme.empty() && !is_ascii_letter(scheme.front())) scheme.remove_prefix(1);
  return eq_ignore_ascii_case(scheme, "zelvio");
}

}  // namespace

std::string redact_deep_link_for_log(std::string_view text) {
  auto q = text.find('?');
  if (q == std::string_view::npos || !has_zelvio_scheme(text.substr(0, q)))
    return std::string(text);
  std::string_view query = text.substr(q + 1);
  std::size_t masked = 0;
  // A fragment is no parameter, but it may hold anything: it is never shown.
  if (const auto hash = query.find('#'); hash != std::string_view::npos) {
    masked += hash + 1 < query.size();
    query = query.substr(0, hash);
  }
  std::string kept;
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      std::string_view key = piece.substr(0, piece.find('='));
      if (key == "id" || key == "info" || key == "prxnr" || key == "system") {
        if (!kept.empty()) kept += '&';
        kept += piece;
      } else {
        ++masked;
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  std::string out(text.substr(0, q));
  if (!kept.empty()) out += "?" + kept;
  if (masked) out += " (" + std::to_string(masked) + " paramètre(s) masqué(s))";
  return out;
}

}  // namespace zv
