// Step 24: the export module's tables, its built-in recipes and laboratory templates.
#include <fmt/format.h>

#include "lab_templates.h"
#include "v02_v31_steps.h"

namespace zv::catalog::migrations {

namespace {

// smtp_configs gets `updated_at` and `password` at step 51; cloud_configs `account_name` at 26.
constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS export_recipes (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    format TEXT NOT NULL DEFAULT 'jpeg',
    quality INTEGER DEFAULT 85,
    scale_mode TEXT DEFAULT 'none',
    scale_value INTEGER,
    sharpen_amount INTEGER DEFAULT 0,
    watermark_type TEXT DEFAULT 'none',
    watermark_text TEXT,
    watermark_font_size INTEGER DEFAULT 24,
    watermark_position TEXT DEFAULT 'bottom_right',
    watermark_opacity INTEGER DEFAULT 50,
    watermark_image_path TEXT,
    watermark_scale INTEGER DEFAULT 100,
    include_metadata INTEGER DEFAULT 1,
    strip_gps INTEGER DEFAULT 0,
    naming_template TEXT DEFAULT '{{original_name}}',
    is_builtin INTEGER DEFAULT 0,
    is_enabled INTEGER DEFAULT 1,
    sort_order INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_export_recipes_enabled ON export_recipes(is_enabled, sort_order);

CREATE TABLE IF NOT EXISTS contacts (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    email TEXT NOT NULL,
    phone TEXT,
    address TEXT,
    organization TEXT,
    type TEXT NOT NULL DEFAULT 'other',
    specialty TEXT,
    default_template_id TEXT,
    preferred_format TEXT DEFAULT 'jpeg',
    notes TEXT,
    is_favorite INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_contacts_type ON contacts(type);
CREATE INDEX IF NOT EXISTS idx_contacts_favorite ON contacts(is_favorite DESC, name);

CREATE TABLE IF NOT EXISTS export_templates (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    category TEXT NOT NULL,
    subcategory TEXT,
    subject_template TEXT,
    body_template TEXT,
    typst_template TEXT,
    variables_schema TEXT,
    is_builtin INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_export_templates_category ON export_templates(category, subcategory);

CREATE TABLE IF NOT EXISTS smtp_configs (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    preset TEXT,
    host TEXT,
    port INTEGER,
    username TEXT,
    use_tls INTEGER DEFAULT 1,
    use_starttls INTEGER DEFAULT 1,
    from_name TEXT,
    from_email TEXT,
    reply_to TEXT,
    is_default INTEGER DEFAULT 0,
    is_verified INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_smtp_configs_default ON smtp_configs(is_default);

CREATE TABLE IF NOT EXISTS cloud_configs (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    account_email TEXT,
    expires_at TEXT,
    default_folder_id TEXT,
    default_folder_name TEXT,
    is_active INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_cloud_configs_provider ON cloud_configs(provider, is_active);

CREATE TABLE IF NOT EXISTS export_queue (
    id TEXT PRIMARY KEY,
    recipe_id TEXT NOT NULL,
    photo_id TEXT NOT NULL,
    status TEXT DEFAULT 'pending',
    progress INTEGER DEFAULT 0,
    error_message TEXT,
    output_path TEXT,
    started_at TEXT,
    completed_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (recipe_id) REFERENCES export_recipes(id) ON DELETE CASCADE,
    FOREIGN KEY (photo_id) REFERENCES photos(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_export_queue_status ON export_queue(status, created_at);
CREATE INDEX IF NOT EXISTS idx_export_queue_photo ON export_queue(photo_id);

CREATE TABLE IF NOT EXISTS export_history (
    id TEXT PRIMARY KEY,
    recipe_name TEXT,
    destination_type TEXT,
    destination_detail TEXT,
    photos_count INTEGER,
    total_size_bytes INTEGER,
    status TEXT,
    error_message TEXT,
    duration_ms INTEGER,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_export_history_date ON export_history(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_export_history_type ON export_history(destination_type);

CREATE TABLE IF NOT EXISTS export_basket (
    id TEXT PRIMARY KEY,
    photo_id TEXT NOT NULL UNIQUE,
    sort_order INTEGER DEFAULT 0,
    added_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (photo_id) REFERENCES photos(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_export_basket_order ON export_basket(sort_order, added_at);
)sql";

// Fixed ids with OR IGNORE make the insert repeatable: a recipe already present keeps its current
// values. Columns not named take the table's defaults, but the NULL quality of 'recipe_original'
// is explicit and so overrides the default of 85. scale_value is set only where scale_mode needs
// it, as with 2048 for 'long_edge'. The doubled quote in the last description is SQL's escape for
// one apostrophe.
constexpr const char* kRecipes = R"sql(
INSERT OR IGNORE INTO export_recipes
    (id, name, description, format, quality, scale_mode, scale_value, is_builtin, sort_order)
VALUES
    ('recipe_jpeg_web', 'JPEG - Web 2048px', 'Export web optimisé, long edge 2048px', 'jpeg', 85, 'long_edge', 2048, 1, 1),
    ('recipe_jpeg_hq', 'JPEG - Haute Qualité', 'Export haute qualité sans redimensionnement', 'jpeg', 95, 'none', NULL, 1, 2),
    ('recipe_original', 'Original', 'Copie de l''original sans traitement', 'original', NULL, 'none', NULL, 1, 3)
)sql";

// The four templates in one statement, their bodies with real line breaks: the mail builder
// splits a body at line feeds only.
Status insert_lab_templates(sql::Db& db) {
  // The text ends after VALUES and the loop adds one group per template, so kSeededLabTemplates
  // must not be empty or the statement would be incomplete.
  std::string sql =
      "INSERT OR IGNORE INTO export_templates (id, name, category, subcategory, "
      "subject_template, body_template, is_builtin) VALUES ";
  // One flat list for the whole statement, five values per template.
  sql::Params params;
  for (const auto& t : kSeededLabTemplates) {
    // The number of values bound so far serves both as the offset for the placeholders and as the
    // test for the first group. The first template has n = 0 and gets ?1 to ?5 with no comma; the
    // second has n = 5 and gets a comma and ?6 to ?10.
    const auto n = params.size();
    // Category 'lab' and is_builtin 1 are the same for each row and stand as literals; the texts
    // are bound, so quotes in them need no escaping.
    sql += fmt::format("{}(?{}, ?{}, 'lab', ?{}, ?{}, ?{}, 1)", n ? ", " : "", n + 1, n + 2, n + 3,
                       n + 4, n + 5);
    // The order must follow the column list with category left out: id, name, subcategory,
    // subject, body. Adding a value here means adding a placeholder above, or the numbering shifts
    // for the later rows.
    params.insert(params.end(),
                  {t.id, t.name, t.subcategory, t.subject, with_line_breaks(t.escaped_body)});
  }
  // A single statement inserts all its rows or, on an error, none. Rows whose id already exists
  // are skipped and keep their texts.
  ZV_TRY_VOID(db.execute(sql, params));
  return {};
}

}  // namespace

// The order matters: tables first, then the rows that go into them, and the version last, so that
// a failure on the way leaves 24 unrecorded. IF NOT EXISTS and OR IGNORE let the step run again
// over work already done.
Status step_v24(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Démarrage migration v24: Module Export");
  // A script of many statements, unlike the single inserts below. The queue and the basket refer
  // to photos, which this step does not create; deleting a photo or a recipe removes its queue
  // rows. The history has no foreign key and stores the recipe's name, so its entries outlive the
  // recipe.
  ZV_TRY_VOID(db.exec(kTables));
  ZV_TRY_VOID(db.execute(kRecipes));
  ZV_TRY_VOID(insert_lab_templates(db));
  // Keep this after all changes to the schema and data: a version recorded earlier would mark the
  // step as done although part of it could still fail.
  ZV_TRY_VOID(record_version(db, 24));
  ZV_INFO(kLogTarget,
          "Migration v24 appliquée: Module Export - 8 tables créées avec données par défaut");
  return {};
}

}  // namespace zv::catalog::migrations
