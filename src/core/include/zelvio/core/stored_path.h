// The catalogue stores photo paths relative to its root, but older rows and other workstations
// wrote them absolute, in either platform's form.
#pragma once

#include <string_view>

namespace zv {

// Whether a leading '\' makes a stored path absolute; the oldest rows had it turned into '/'
// before they were read, so their reader counts only '/' and a drive letter.
enum class BackslashRoot { absolute, relative };

// Whether the stored text is an absolute path: it begins with '/' (or '\' when that counts), or
// its second character is ':' (a drive letter). The empty text is not.
constexpr bool is_absolute_stored_path(std::string_view s,
                                       BackslashRoot backslash = BackslashRoot::absolute) {
  if (s.empty()) return false;
  if (s[0] == '/' || (backslash == BackslashRoot::absolute && s[0] == '\\')) return true;
  return s.size() > 1 && s[1] == ':';
}

}  // namespace zv
