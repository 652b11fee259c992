// History navigation: the cursor moves like undo and redo, and the cumulative crop columns,
// which export and geometry read instead of the history, follow the crop in force.
#include "edit_history_detail.h"
#include "zelvio/catalog/photos/edit_history.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/log.h"

namespace zv::catalog {

using namespace history;

// Having no such row is a success with an empty optional; a row whose value does not parse is an
// error. With crops at 1 and 4, sequence 3 gives the one at 1, and sequence 0 gives none.
Result<std::optional<geometry_model::CropRect>> latest_crop_edit_at(sql::Db& conn,
                                                                    const std::string& photo_id,
                                                                    std::int64_t sequence) {
  auto text = conn.query_optional(
      "SELECT parameter_value FROM photo_adjustments_history "
      "WHERE photo_id = ? AND sequence <= ? AND edit_type IN ('crop', 'straighten') "
      "ORDER BY sequence DESC LIMIT 1",
      {photo_id, sequence}, [](const sql::Row& r) { return r.get<std::string>(0); });
  if (!text) return fail("Erreur récupération crop: " + text.error());
  if (!*text) return std::optional<geometry_model::CropRect>{};
  auto parsed = parse_json(**text);
  if (!parsed) return fail("Erreur parsing crop JSON: " + parsed.error());
  auto crop = geometry_model::CropRect::from_json(*parsed);
  if (!crop) return fail("Erreur parsing crop JSON: " + crop.error());
  return std::optional<geometry_model::CropRect>{*crop};
}

Result<json> photo_navigate_history_with_regeneration(const host::App& app, CatalogState& state,
                                                      const std::string& photo_id,
                                                      const std::string& direction,
                                                      std::int64_t count) {
  // Tested before the lock is taken and the cursor moved, so a refused count changes nothing.
  ZV_TRY_VOID(check_step_count(count));
  // Declared outside the block because the answer is built after the lock is released.
  std::int64_t to = -1;
  {
    ZV_TRY(auto g, lock_open_catalog(state));
    sql::Db& conn = (*g)->conn;
    const CursorStep step = direction == "undo" ? CursorStep::back : CursorStep::forward;
    ZV_TRY(CursorMove m, move_cursor(conn, photo_id, step, count, "Erreur navigation"));
    to = m.to;
    ZV_INFO(kTarget, "Navigation {} pour photo {}: {} → {}", direction, photo_id, m.stored, to);

    // Looks from the new cursor, so it must follow the move: undoing from a crop at 2 to 1 finds
    // the crop before it, or none.
    ZV_TRY(auto crop, latest_crop_edit_at(conn, photo_id, to));
    if (crop) {
      auto r = conn.execute(
          "UPDATE photos SET cumulative_crop_x = ?, cumulative_crop_y = ?, "
          "cumulative_crop_width = ?, cumulative_crop_height = ? WHERE id = ?",
          {crop->x, crop->y, crop->width, crop->height, photo_id});
      if (!r) return fail("Erreur mise à jour cumulative_crop: " + r.error());
    } else {
      // The columns are emptied, not left as they were: photo_clear_adjustments_history takes a
      // crop width as the sign that the proxy must be rebuilt.
      auto r = conn.execute(
          "UPDATE photos SET cumulative_crop_x = NULL, cumulative_crop_y = NULL, "
          "cumulative_crop_width = NULL, cumulative_crop_height = NULL WHERE id = ?",
          {photo_id});
      if (!r) return fail("Erreur reset cumulative_crop: " + r.error());
    }
  }
  request_thumbnail_regen(app, photo_id);
  // "regenerated" is a constant false, as only the cursor and the crop columns change here and no
  // proxy is written.
  return json{{"newSequence", to}, {"regenerated", false}};
}

}  // namespace zv::catalog
