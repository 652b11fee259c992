// photo_sync_proxy_dims and catalog_list_oversize_proxies: the stored proxy size kept honest,
// and the proxies larger than the configured proxy size listed for the geometry migration.
#include <cmath>

#include "geometry_common.h"
#include "zelvio/catalog/geometry/geometry_ops.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/log.h"
#include "zelvio/settings/proxy_settings.h"

namespace zv::geometry {

// Only a row that was really changed answers true. A zero side, a row that cannot be read and a
// size that already matches all answer false, and only a failed UPDATE or a catalogue that cannot
// be locked is an error.
Result<bool> photo_sync_proxy_dims(CatalogState& state, const std::string& photo_id,
                                   std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return false;
  ZV_TRY(auto g, catalog::lock_open_catalog(state));
  sql::Db& conn = (*g)->conn;
  auto stored = conn.query_row(
      "SELECT width, height FROM photos WHERE id = ?1", {photo_id},
      [](const sql::Row& r)
          -> Result<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> {
        ZV_TRY(auto w, r.get<std::optional<std::int64_t>>(0));
        ZV_TRY(auto h, r.get<std::optional<std::int64_t>>(1));
        return std::pair{w, h};
      });
  if (!stored) return false;
  const auto [w, h] = *stored;
  // A NULL width or height equals no number, so a row without a stored size is filled in.
  if (w == std::int64_t(width) && h == std::int64_t(height)) return false;
  ZV_INFO(kCommandsLog, "[photo_sync_proxy_dims] {} : DB {}x{} → fichier proxy local {}x{}",
          photo_id, opt_text(w), opt_text(h), width, height);
  auto r = conn.execute("UPDATE photos SET width = ?1, height = ?2 WHERE id = ?3",
                        {std::int64_t(width), std::int64_t(height), photo_id});
  if (!r) return fail("Erreur mise à jour dims proxy: " + r.error());
  return true;
}

Result<std::vector<std::string>> catalog_list_oversize_proxies(
    CatalogState& state, const host::App& app, const std::optional<std::string>& session_id,
    std::optional<std::uint32_t> limit) {
  auto config = settings::get_proxy_config(app);
  // Without a usable proxy size nothing can be called oversize, so the answer is an empty list and
  // not an error.
  if (!config || config->proxy_max_size == 0) return std::vector<std::string>{};
  const std::uint32_t max = config->proxy_max_size;
  // For a proxy size of 2048 the product is 2088.96 and the threshold 2088; as the query compares
  // with >, a longest side of 2089 is the first one listed.
  const auto threshold = std::int64_t(std::floor(double(max) * 1.02));
  ZV_TRY(auto g, catalog::lock_open_catalog(state));
  // MAX with two arguments is SQLite's scalar form and gives NULL when either side is NULL, so
  // photos without a stored size are left out.
  auto stmt = (*g)->conn.prepare(
      "SELECT p.id FROM photos p\n"
      "             WHERE p.deleted_at IS NULL\n"
      "               AND COALESCE(p.proxy_path, '') != ''\n"
      "               AND COALESCE(p.raw_path, '') != ''\n"
      "               AND COALESCE(p.geometry_model, 'parametric') = 'parametric'\n"
      "               AND MAX(p.width, p.height) > ?1\n"
      "             ORDER BY (p.session_id = ?2) DESC, p.updated_at DESC\n"
      "             LIMIT ?3");
  if (!stmt) return std::move(stmt).take_error();
  // The session only orders the list and does not filter it: its photos come first, then the
  // others by latest update, up to the limit, 500 by default.
  ZV_TRY_VOID(
      stmt->bind_all({threshold, session_id.value_or(""), std::int64_t(limit.value_or(500))}));
  std::vector<std::string> ids;
  for (;;) {
    ZV_TRY(bool more, stmt->step());
    if (!more) break;
    if (auto id = stmt->row().get<std::string>(0)) ids.push_back(*id);
  }
  ZV_INFO(kCommandsLog, "[Pipeline] kind=optimize-scan cible={} candidats={}", max, ids.size());
  return ids;
}

}  // namespace zv::geometry
