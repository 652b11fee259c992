/*
 * Turns text into numbers strictly: the whole text must match or the result is nullopt, so leading
 * blanks and trailing characters are refused. The float parser checks the grammar itself and
 * leaves the conversion to strtod, while the integer parser accumulates digits under a
 * caller-given maximum. Neither keeps state between calls.
 */
#include <cctype>
#include <cstdlib>
#include <string>

#include "engine_internal.h"
#include "zelvio/core/ascii.h"

namespace zv::preview::engine {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_decimal_float(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::string_view body = text.substr(i);
  if (eq_ignore_ascii_case(body, "inf") || eq_ignore_ascii_case(body, "infinity") ||
      eq_ignore_ascii_case(body, "nan")) {
    const bool negative = i == 1 && text[0] == '-';
    if (eq_ignore_ascii_case(body, "nan"))
      return negative ? -std::numeric_limits<double>::quiet_NaN()
                      : std::numeric_limits<double>::quiet_NaN();
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // Digits with an optional fraction, at least one digit, then an optional exponent; strtod
  // alone would also take blanks, hexadecimal and trailing text.
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  // Accepts "5." and ".5" but refuses "." and a lone sign.
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // strtod needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  // Refuses both an empty text and a lone "+"; a "-" fails the digit test below.
  if (i == text.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    const std::uint64_t d = std::uint64_t(text[i] - '0');
    // Tests before multiplying so that v never wraps; max must be at least 9 or max - d would.
    // With max 4294967295 and v 429496729, a last digit 5 passes (limit 429496729) and a 6 is
    // refused (limit 429496728).
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace zv::preview::engine
