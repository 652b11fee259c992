#include "zelvio/core/deep_link_redaction.h"

namespace zv {

std::string redact_deep_link_for_log(std::string_view text) {
  auto q = text.find('?');
  if (text.substr(0, 9) != "zelvio://" || q == std::string_view::npos) return std::string(text);
  std::string_view query = text.substr(q + 1);
  std::string kept;
  std::size_t masked = 0;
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
