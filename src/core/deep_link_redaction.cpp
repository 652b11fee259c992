/*
 * Brings the text of a URL into one normal spelling, and shortens links for the log by dropping
 * query parameters that are not on a fixed list. The two public functions do not call each other:
 * the redaction takes the text as given, and tests its scheme without regard to case. Neither
 * keeps any state.
 */
#include "zelvio/core/deep_link_redaction.h"

#include <cstddef>

#include "zelvio/core/ascii.h"

namespace zv {

namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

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

// " ZELVIO:a b" becomes "zelvio:a%20b". Nothing is returned when the text before the first colon
// is no valid scheme. A '%' is copied as it stands, so text already encoded is not encoded twice.
std::optional<std::string> serialize_url(std::string_view in) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  std::string s;
  s.reserve(in.size());
  for (char ch : in)
    if (ch != '\t' && ch != '\n' && ch != '\r') s += ch;

  std::size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(static_cast<unsigned char>(s[0])))
    return std::nullopt;
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < colon; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    out += ascii_lower(static_cast<char>(c));
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = colon; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x7F || c == ' ' || c == '"' || c == '<' || c == '>') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string redact_deep_link_for_log(std::string_view text) {
  auto q = text.find('?');
  if (q == std::string_view::npos || !has_zelvio_scheme(text.substr(0, q)))
    return std::string(text);
  std::string_view query = text.substr(q + 1);
  std::size_t masked = 0;
  // A fragment is no parameter, but it may hold anything: it is never shown.
  if (const auto hash = query.find('#'); hash != std::string_view::npos) {
    // The comparison adds 1 for a fragment with content and 0 for a lone '#' at the end.
    masked += hash + 1 < query.size();
    query = query.substr(0, hash);
  }
  std::string kept;
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      std::string_view key = piece.substr(0, piece.find('='));
      // Keys are compared exactly, so "ID=5" is masked.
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
