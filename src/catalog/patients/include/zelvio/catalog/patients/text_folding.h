// Comparison forms of names and labels typed by people or received from practice software,
// and the small Unicode text operations the patient commands need. Pure functions: no state,
// any thread, never fail (invalid UTF-8 is read with U+FFFD in place of bad bytes).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zv::catalog {

// The folded form of a name: canonical decomposition, combining marks dropped, full lower
// case with ß → "ss", æ → "ae", œ → "oe", and every run of separators (Unicode white space,
// apostrophes, hyphens and dashes, full stop, grave and acute accents) written as one space,
// none at either end. Two names are the same name when their folded forms are byte-equal.
//   "Jean-Pierre  O'Brien" → "jean pierre o brien", "Müller" → "muller", "Straße" → "strasse"
std::string fold_name(std::string_view text);

// The leading YYYY-MM-DD (ten ASCII characters, digits and two hyphens, not range-checked) of
// a date text trimmed of white space; nothing otherwise. "1980-05-12T08:30" → "1980-05-12".
std::optional<std::string> parse_iso_date_prefix(const std::optional<std::string>& text);

// The text without Unicode White_Space at either end; a byte that is no UTF-8 is not space.
std::string_view trim_unicode(std::string_view text);
// The full Unicode lower-case mapping of the text (context-sensitive, as for a final sigma).
std::string to_lower_unicode(std::string_view text);
// The number of Unicode scalar values (an invalid byte counts as one).
std::size_t utf8_length(std::string_view text);

}  // namespace zv::catalog
