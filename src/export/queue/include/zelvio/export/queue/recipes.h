// The export recipes kept in the catalogue table export_recipes, and the recipes built for one
// export. The six catalogue operations take CatalogState and hold its lock for their statements;
// they answer "Lock error: …" or "Catalogue non ouvert" besides their own messages.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/result.h"
#include "zelvio/export/records/records.h"

namespace zv::export_queue {

using export_records::ExportFileSettings;
using export_records::ExportRecipe;
using export_records::ExportRecipeInput;
using export_records::WatermarkOverride;

// Every recipe, disabled ones included, by sort_order then name (byte order).
// "SQL prepare error: ", "SQL query error: " or "Row parse error: " with the database's text.
Result<std::vector<ExportRecipe>> list_export_recipes(catalog::CatalogState& state);
// "Recipe non trouvée: " with the database's text, a missing row included.
Result<ExportRecipe> get_export_recipe(catalog::CatalogState& state, const std::string& id);
// Inserts a new recipe (not built-in; absent fields take the column defaults; a watermark image
// inside the catalogue stored root-relative) and answers it as read back.
// "Erreur création recipe: " with the database's text.
Result<ExportRecipe> create_export_recipe(catalog::CatalogState& state,
                                          const ExportRecipeInput& input);
// Rewrites every editable column (an absent field resets it to its default). "Recipe non
// trouvée", "Impossible de modifier une recipe intégrée", "Erreur mise à jour recipe: …".
Result<ExportRecipe> update_export_recipe(catalog::CatalogState& state, const std::string& id,
                                          const ExportRecipeInput& input);
// True when a row went. "Recipe non trouvée", "Impossible de supprimer une recipe intégrée",
// "Erreur suppression: …".
Result<bool> delete_export_recipe(catalog::CatalogState& state, const std::string& id);
// Built-in recipes too; an unknown id gives false. "Erreur toggle: …".
Result<bool> set_export_recipe_enabled(catalog::CatalogState& state, const std::string& id,
                                       bool enabled);

// The recipe from the catalogue file, through a read-only connection of its own (no catalogue
// lock); a stored relative watermark image path is resolved against the file's folder.
// "Erreur ouverture DB: …" or "Recipe non trouvée: …". Any thread.
Result<ExportRecipe> load_export_recipe(const std::filesystem::path& db_path,
                                        const std::string& recipe_id);

// Lays one export's watermark over the recipe. Never fails.
void apply_watermark_override(ExportRecipe& recipe, const WatermarkOverride& wm);

// The ad-hoc recipe of an export started with file settings: id "settings". Never fails.
ExportRecipe recipe_from_file_settings(const ExportFileSettings& settings);

}  // namespace zv::export_queue
