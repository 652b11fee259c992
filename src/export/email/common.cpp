#include "common.h"

#include <cstdio>

#include "zelvio/export/email/email.h"
#include "zelvio/export/queue/records.h"

namespace zv::email {

Result<catalog::CatalogGuard> lock_catalog(catalog::CatalogState& state) {
  auto g = catalog::lock_open_catalog(state);
  if (!g && g.error() == kPoisonedLock) return fail("Lock error: " + g.error());
  return g;
}

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string format_utc_z(SysTime t) { return export_queue::format_export_time(t); }

std::string now_utc_timestamp() { return format_sqlite_datetime(std::chrono::system_clock::now()); }

SysTime parse_stored_timestamp(const std::optional<std::string>& text) {
  return export_queue::parse_recipe_timestamp(text);
}

std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not text either.
      std::uint32_t cp = c & (0xFF >> (n + 1));
      for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
      static const std::uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min_cp[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace zv::email
