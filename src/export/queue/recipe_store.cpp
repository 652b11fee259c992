/*
 * Keeps export recipes in the catalog database and prepares them for an export. The listing and
 * editing functions use the shared catalog connection under its lock, while load_export_recipe
 * reads through a side connection and resolves a relative watermark path. Create and update bind
 * one common parameter list, so that list and the placeholder numbers in both statements must
 * change together. Built-in recipes cannot be edited or deleted here, but they can be switched on
 * or off. Two functions need no database: one lays a watermark override over a recipe, the other
 * builds a recipe from file settings.
 */
#include <algorithm>
#include <cmath>

#include "common.h"
#include "side_reads.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/catalog/store/photo_files.h"
#include "zelvio/core/stored_path.h"
#include "zelvio/core/time.h"
#include "zelvio/core/uuid.h"
#include "zelvio/export/queue/recipes.h"

namespace zv::export_queue {

using export_records::default_export_recipe;
using export_records::export_recipe_from_row;
using export_records::ExportFileSettings;
using export_records::ExportFormat;
using export_records::ExportRecipe;
using export_records::ExportRecipeInput;
using export_records::kRecipeColumns;
using export_records::parse_scale_mode;
using export_records::parse_watermark_position;
using export_records::ScaleMode;
using export_records::WatermarkOverride;
using export_records::WatermarkType;
namespace {

// Full recipes are always selected through this text, so export_recipe_from_row gets the same
// columns in the same order from each query.
const std::string kSelect = std::string("SELECT ") + kRecipeColumns + " FROM export_recipes";

std::string now_utc_timestamp() { return format_sqlite_datetime(wall_now()); }

// Parameters ?1 to ?21 of the insert and the update: the id, the input with its absent fields
// at their column defaults, and the time stamp.
sql::Params recipe_params(const std::string& id, const ExportRecipeInput& in,
                          const std::optional<std::string>& image_path, const std::string& now) {
  // The position in this list is the placeholder number: id is ?1, image_path is ?14 and now is
  // ?21. Inserting an entry in the middle shifts every later number in both statements. Flags are
  // bound as 0 or 1 because SQLite has no boolean type.
  return {id,
          in.name,
          in.description,
          in.format.value_or("jpeg"),
          in.quality.value_or(85),
          in.scale_mode.value_or("none"),
          in.scale_value,
          in.sharpen_amount.value_or(0),
          in.watermark_type.value_or("none"),
          in.watermark_text,
          in.watermark_font_size.value_or(24),
          in.watermark_position.value_or("bottom_right"),
          in.watermark_opacity.value_or(50),
          image_path,
          in.watermark_scale.value_or(100),
          std::int32_t(in.include_metadata.value_or(true)),
          std::int32_t(in.strip_gps.value_or(false)),
          in.naming_template.value_or("{{original_name}}"),
          std::int32_t(in.is_enabled.value_or(true)),
          in.sort_order.value_or(0),
          now};
}

// Takes the catalog by reference because it needs the root path, so callers run it while they hold
// the catalog guard. An absent path stays absent.
std::optional<std::string> normalized_image_path(const catalog::CatalogManager& m,
                                                 const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  return catalog::stored_text(m.config.root_path, *path);
}

Result<ExportRecipe> query_recipe(sql::Db& db, const std::string& id) {
  auto r = db.query_row(kSelect + " WHERE id = ?1", {id},
                        [](const sql::Row& row) { return export_recipe_from_row(row); });
  // A missing row and a failed query share this prefix; the database error appended to it tells
  // them apart.
  if (!r) return fail("Recipe non trouvée: " + r.error());
  return r;
}

// "Recipe non trouvée" when the row is missing or unreadable, else whether it is built-in.
Result<bool> is_builtin(sql::Db& db, const std::string& id) {
  auto v =
      db.query_value<std::int64_t>("SELECT is_builtin FROM export_recipes WHERE id = ?1", {id});
  if (!v) return fail("Recipe non trouvée");
  return *v == 1;
}

}  // namespace

Result<std::vector<ExportRecipe>> list_export_recipes(catalog::CatalogState& state) {
  ZV_TRY(auto g, lock_catalog(state));
  // The name settles the order between recipes that share a sort_order.
  auto st = (*g)->conn.prepare(kSelect + " ORDER BY sort_order, name");
  if (!st) return fail("SQL prepare error: " + st.error());
  std::vector<ExportRecipe> out;
  // The flag only picks the error wording: a failure on the first step is reported as a query
  // error, a failure on a later step as a row error.
  for (bool first = true;; first = false) {
    auto has = st->step();
    if (!has) return fail((first ? "SQL query error: " : "Row parse error: ") + has.error());
    if (!*has) break;
    auto r = export_recipe_from_row(st->row());
    // One unreadable row fails the whole listing, so a caller never receives a shortened list as
    // if it were complete.
    if (!r) return fail("Row parse error: " + r.error());
    out.push_back(std::move(r).value());
  }
  return out;
}

Result<ExportRecipe> get_export_recipe(catalog::CatalogState& state, const std::string& id) {
  ZV_TRY(auto g, lock_catalog(state));
  return query_recipe((*g)->conn, id);
}

Result<ExportRecipe> create_export_recipe(catalog::CatalogState& state,
                                          const ExportRecipeInput& input) {
  const std::string id = uuid_v4();
  const std::string now = now_utc_timestamp();
  {
    // The guard is confined to this block because get_export_recipe takes the catalog lock itself;
    // keeping it longer would lock twice on the same thread.
    ZV_TRY(auto g, lock_catalog(state));
    // The literal 0 between ?18 and ?19 is is_builtin, so a recipe created here is never built-in.
    // ?21 is used twice, which makes the creation and update times equal at first.
    auto r = (*g)->conn.execute(
        "INSERT INTO export_recipes (id, name, description, format, quality, scale_mode, "
        "scale_value, sharpen_amount, watermark_type, watermark_text, watermark_font_size, "
        "watermark_position, watermark_opacity, watermark_image_path, watermark_scale, "
        "include_metadata, strip_gps, naming_template, is_builtin, is_enabled, sort_order, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
        "?14, ?15, ?16, ?17, ?18, 0, ?19, ?20, ?21, ?21)",
        recipe_params(id, input, normalized_image_path(**g, input.watermark_image_path), now));
    if (!r) return fail("Erreur création recipe: " + r.error());
  }
  // Reads the row back so the caller sees the defaults and the path as stored. The lock was
  // released in between, so a change made by another thread meanwhile would show up here.
  return get_export_recipe(state, id);
}

Result<ExportRecipe> update_export_recipe(catalog::CatalogState& state, const std::string& id,
                                          const ExportRecipeInput& input) {
  {
    ZV_TRY(auto g, lock_catalog(state));
    // The check and the update share one guard, so no other holder of the lock can alter the row
    // between them. An unknown id already ends here with an error.
    ZV_TRY(bool builtin, is_builtin((*g)->conn, id));
    if (builtin) return fail("Impossible de modifier une recipe intégrée");
    // Replaces the whole recipe instead of patching it: a field absent from the input goes back to
    // its default. A stored quality of 70 becomes 85 if the input carries no quality. The creation
    // time and is_builtin are left alone.
    auto r = (*g)->conn.execute(
        "UPDATE export_recipes SET name = ?2, description = ?3, format = ?4, quality = ?5, "
        "scale_mode = ?6, scale_value = ?7, sharpen_amount = ?8, watermark_type = ?9, "
        "watermark_text = ?10, watermark_font_size = ?11, watermark_position = ?12, "
        "watermark_opacity = ?13, watermark_image_path = ?14, watermark_scale = ?15, "
        "include_metadata = ?16, strip_gps = ?17, naming_template = ?18, is_enabled = ?19, "
        "sort_order = ?20, updated_at = ?21 WHERE id = ?1",
        recipe_params(id, input, normalized_image_path(**g, input.watermark_image_path),
                      now_utc_timestamp()));
    if (!r) return fail("Erreur mise à jour recipe: " + r.error());
  }
  return get_export_recipe(state, id);
}

Result<bool> delete_export_recipe(catalog::CatalogState& state, const std::string& id) {
  ZV_TRY(auto g, lock_catalog(state));
  // An unknown id fails in this check, so deleting a missing recipe is reported as an error and
  // not as false.
  ZV_TRY(bool builtin, is_builtin((*g)->conn, id));
  if (builtin) return fail("Impossible de supprimer une recipe intégrée");
  auto r = (*g)->conn.execute("DELETE FROM export_recipes WHERE id = ?1 AND is_builtin = 0", {id});
  if (!r) return fail("Erreur suppression: " + r.error());
  return *r > 0;
}

// There is no built-in check, so built-in recipes can be toggled too. An unknown id changes no row
// and gives false.
Result<bool> set_export_recipe_enabled(catalog::CatalogState& state, const std::string& id,
                                       bool enabled) {
  ZV_TRY(auto g, lock_catalog(state));
  auto r = (*g)->conn.execute(
      "UPDATE export_recipes SET is_enabled = ?2, updated_at = datetime('now') WHERE id = ?1",
      {id, std::int32_t(enabled)});
  if (!r) return fail("Erreur toggle: " + r.error());
  return *r > 0;
}

// Opens a side connection for this single read; a caller with several recipes to load can keep one
// and use the other overload.
Result<ExportRecipe> load_export_recipe(const fs::path& db_path, const std::string& recipe_id) {
  SideConnection reads(db_path);
  return load_export_recipe(reads, recipe_id);
}

Result<ExportRecipe> load_export_recipe(SideConnection& reads, const std::string& recipe_id) {
  auto db = reads.get();
  if (!db) return fail("Erreur ouverture DB: " + db.error());
  ZV_TRY(ExportRecipe r, query_recipe(**db, recipe_id));
  // Relative watermark paths are taken from the folder of the database. With /cat/catalog.db,
  // "logos/a.png" becomes /cat/logos/a.png. A bare database name has no parent folder, and the
  // path then stays as stored.
  const fs::path root = reads.db_path().parent_path();
  if (r.watermark_image_path && !is_absolute_stored_path(*r.watermark_image_path) && !root.empty())
    r.watermark_image_path = (root / *r.watermark_image_path).string();
  return r;
}

void apply_watermark_override(ExportRecipe& recipe, const WatermarkOverride& wm) {
  // Switching the watermark off changes the type alone; text, image and placement keep their
  // recipe values.
  if (!wm.enabled) {
    recipe.watermark_type = WatermarkType::none;
    return;
  }
  // The override wins field by field: whatever it leaves out keeps the recipe's value. Only the
  // fields of the chosen type are looked at, so a text override does not touch the image path or
  // its scale.
  if (wm.type == "text") {
    recipe.watermark_type = WatermarkType::text;
    if (wm.text) recipe.watermark_text = wm.text;
    if (wm.font_size) recipe.watermark_font_size = *wm.font_size;
  } else if (wm.type == "image") {
    recipe.watermark_type = WatermarkType::image;
    if (wm.image_path) recipe.watermark_image_path = wm.image_path;
    if (wm.scale) recipe.watermark_scale = *wm.scale;
  } else {
    recipe.watermark_type = WatermarkType::none;
  }
  if (wm.position) recipe.watermark_position = parse_watermark_position(*wm.position);
  if (wm.opacity) recipe.watermark_opacity = *wm.opacity;
  // A free place needs both coordinates. The finite test comes before the clamp because std::clamp
  // passes NaN through. The pair (1.2, 0.5) becomes (1.0, 0.5); with one coordinate missing, a
  // place already in the recipe is dropped.
  if (wm.x && wm.y && std::isfinite(*wm.x) && std::isfinite(*wm.y))
    recipe.watermark_place =
        std::make_pair(std::clamp(*wm.x, 0.0f, 1.0f), std::clamp(*wm.y, 0.0f, 1.0f));
  else
    recipe.watermark_place.reset();
}

ExportRecipe recipe_from_file_settings(const ExportFileSettings& s) {
  // A name made only of blanks is empty after trimming and becomes "Export" as well.
  std::string name(catalog::trim_unicode(s.name.value_or("")));
  if (name.empty()) name = "Export";
  ExportRecipe r = default_export_recipe(name);
  r.id = "settings";
  r.format = s.format == "original" ? ExportFormat::original : ExportFormat::jpeg;
  // Out-of-range values are pulled in rather than refused: 0 gives 1 and 250 gives 100. The
  // default of 92 differs from the 85 used for stored recipes.
  r.quality = s.quality ? std::clamp(*s.quality, 1, 100) : 92;
  r.scale_mode = parse_scale_mode(s.scale_mode.value_or(""));
  if (s.scale_value && *s.scale_value > 0) r.scale_value = s.scale_value;
  if (s.scale_height && *s.scale_height > 0) r.scale_height = s.scale_height;
  // Runs after both sizes are read, since a mode without its size cannot be applied. fit_box needs
  // two: a scale_value of 2000 without a scale_height ends as no scaling.
  if (!r.scale_value || (r.scale_mode == ScaleMode::fit_box && !r.scale_height))
    r.scale_mode = ScaleMode::none;
  r.no_upscale = s.no_upscale;
  return r;
}

}  // namespace zv::export_queue
