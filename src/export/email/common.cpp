#include "common.h"

#include <cstdio>

#include "zelvio/core/time.h"
#include "zelvio/core/utf8.h"
#include "zelvio/export/email/email.h"
#include "zelvio/export/records/records.h"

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

std::string format_utc_z(SysTime t) { return export_records::format_export_time(t); }

std::string now_utc_timestamp() { return format_sqlite_datetime(wall_now()); }

SysTime parse_stored_timestamp(const std::optional<std::string>& text) {
  return export_records::parse_recipe_timestamp(text);
}

std::string valid_utf8(std::string_view s) { return to_valid_utf8(s); }

}  // namespace zv::email
