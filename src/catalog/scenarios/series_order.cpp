/*
 * Lists a patient's photos in the order a series shows them, for one session or for all of them.
 * One query does the filtering and the whole ordering; the row mapper then fills each
 * SeriesOrderPhoto and turns the stored proxy and raw paths into full ones against the catalogue
 * root. The mapper reads columns by position, so the SELECT list and the reads must change
 * together.
 */
#include "zelvio/catalog/scenarios/series_order.h"

#include "zelvio/catalog/photos/photo_paths.h"
#include "zelvio/catalog/store/catalog_manager.h"

namespace zv::catalog {

namespace {

std::optional<std::filesystem::path> stored_path(const std::filesystem::path& root,
                                                 const std::optional<std::string>& stored) {
  // NULL and an empty string both mean that there is no file; resolving "" would give a path all
  // the same.
  if (!stored || stored->empty()) return std::nullopt;
  return resolve_catalog_path(root, *stored);
}

}  // namespace

Result<std::vector<SeriesOrderPhoto>> patient_photos_in_series_order(
    CatalogManager& catalog, const std::string& patient_id,
    const std::optional<std::string>& session_id) {
  const std::filesystem::path root = catalog.config.root_path;
  // The step join also demands the session's own scenario, so a photo filed under another
  // scenario's step counts as unfiled. SQLite sorts NULL first in ascending order, hence the IS
  // NULL key that puts unfiled photos after the filed ones. The final p.id settles full ties.
  return catalog.conn.query_all(
      "SELECT p.id, COALESCE(p.captured_at_exif, p.created_at), p.cached_thumbnail_path, "
      "p.proxy_path, p.raw_path, s.title, COALESCE(p.created_at, ''), st.name, st.position, "
      "st.id, COALESCE(pa.profil_source_photo_id = p.id, 0) "
      "FROM photos p JOIN sessions s ON s.id = p.session_id "
      "JOIN patients pa ON pa.id = s.patient_id "
      "LEFT JOIN shooting_scenario_steps st "
      "ON st.id = p.scenario_step_id AND st.scenario_id = s.scenario_id "
      "WHERE s.patient_id = ?1 AND (?2 IS NULL OR p.session_id = ?2) "
      "AND p.deleted_at IS NULL AND s.deleted_at IS NULL "
      "AND COALESCE(p.is_reference, 0) = 0 "
      "ORDER BY s.captured_at ASC, s.created_at ASC, s.id ASC, "
      "(st.position IS NULL) ASC, st.position ASC, "
      "COALESCE(p.captured_at_exif, p.created_at) ASC, p.created_at ASC, "
      "p.original_filename ASC, p.id ASC",
      {patient_id, session_id}, [&root](const sql::Row& r) -> Result<SeriesOrderPhoto> {
        SeriesOrderPhoto o;
        ZV_TRY(o.id, r.get<std::string>(0));
        ZV_TRY(o.captured_at, r.get<std::string>(1));
        ZV_TRY(o.cached_thumbnail, r.get<std::optional<std::string>>(2));
        ZV_TRY(auto proxy, r.get<std::optional<std::string>>(3));
        ZV_TRY(auto raw, r.get<std::optional<std::string>>(4));
        ZV_TRY(o.session_title, r.get<std::optional<std::string>>(5));
        ZV_TRY(o.created_at, r.get<std::string>(6));
        ZV_TRY(o.step_name, r.get<std::optional<std::string>>(7));
        ZV_TRY(o.step_position, r.get<std::optional<std::int64_t>>(8));
        ZV_TRY(o.step_id, r.get<std::optional<std::string>>(9));
        ZV_TRY(o.is_profile_photo, r.get<bool>(10));
        o.proxy_path = stored_path(root, proxy);
        o.original_path = stored_path(root, raw);
        return o;
      });
}

}  // namespace zv::catalog
