#include <fmt/format.h>

#include <cstdio>

#include "zelvio/catalog/store/catalog_manager.h"

namespace zv::catalog {

ordered_json CatalogStats::to_json() const {
  ordered_json j;
  j["patientsCount"] = patients_count;
  j["sessionsCount"] = sessions_count;
  j["photosCount"] = photos_count;
  j["pendingSyncCount"] = pending_sync_count;
  j["totalSizeBytes"] = total_size_bytes;
  j["lastSyncAt"] = last_sync_at
                        ? ordered_json(format_rfc3339(*last_sync_at, SecondsFormat::AutoSi, true))
                        : ordered_json(nullptr);
  return j;
}

Result<CatalogStats> catalog_stats(CatalogState& state) {
  ZV_TRY(CatalogGuard g, lock_open_catalog(state));
  CatalogManager& m = **g;
  // A table that cannot be counted (an old or damaged catalogue) shows 0.
  auto count = [&m](const char* sql) { return m.conn.query_value<std::int32_t>(sql).value_or(0); };
  CatalogStats s;
  s.patients_count = count("SELECT COUNT(*) FROM patients");
  s.sessions_count = count("SELECT COUNT(*) FROM sessions");
  s.photos_count = count("SELECT COUNT(*) FROM photos");
  // The entries with attempts left, as all entries but the spent ones: both counts are read off
  // indexes, where the plain test would read every entry of a queue that only grows.
  s.pending_sync_count = count(
      "SELECT (SELECT COUNT(*) FROM sync_queue) - (SELECT COUNT(*) FROM sync_queue WHERE "
      "(attempts < max_attempts) IS NOT 1)");
  s.last_sync_at = m.config.last_sync_at;
  fmt::print(
      "[CatalogStats] Catalogue: {}\n[CatalogStats] Patients: {}, Sessions: {}, Photos: {}\n",
      m.config.db_path.string(), s.patients_count, s.sessions_count, s.photos_count);
  std::fflush(stdout);
  return s;
}

Result<std::int32_t> photos_count_last_days(CatalogState& state, std::int32_t days) {
  ZV_TRY(CatalogGuard g, lock_open_catalog(state));
  // A negative count gives "--n days", which datetime() refuses: NULL, and nothing counted.
  ZV_TRY(std::int32_t n, (*g)->conn.query_value<std::int32_t>(fmt::format(
                             "SELECT COUNT(*) FROM photos WHERE created_at >= datetime('now', "
                             "'-{} days')",
                             days)));
  fmt::print("[CatalogStats] Photos derniers {} jours: {}\n", days, n);
  std::fflush(stdout);
  return n;
}

}  // namespace zv::catalog
