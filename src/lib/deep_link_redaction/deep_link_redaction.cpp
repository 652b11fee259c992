/*
 * Normalises link text and shortens links for the log. The two public functions do not call each
 * other and share no state: one checks the scheme and escapes characters, the other drops query
 * parameters that are not on a short list of keys.
 */
#include "zelvio/lib/deep_link_redaction.h"

#include <cstddef>

namespace zv::shell {

namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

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
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = colon; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x7F up are escaped one at a time, so "é" in UTF-8 becomes "%C3%A9". A "%" passes
    // through, which keeps existing escapes from being encoded twice.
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
  if (text.substr(0, 9) != "zelvio://" || q == std::string_view::npos) return std::string(text);
  std::string_view query = text.substr(q + 1);
  std::string kept;
  std::size_t masked = 0;
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // Empty pieces, as in "a&&b", are neither kept nor counted.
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

}  // namespace zv::shell
