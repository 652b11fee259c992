// Steps 12 and 13: the proxy presets, first as a small table with built-in rows, then as the
// editor's wide table.
#include "v02_v31_steps.h"

namespace zv::catalog::migrations {

namespace {

// Both tables accept an existing copy, but the index statement carries no IF NOT EXISTS, so the
// script expects idx_presets_builtin to be absent. The four adjustment columns and is_builtin are
// NOT NULL here, which the table of step 13 relaxes or drops.
constexpr const char* kV12Script = R"sql(
CREATE TABLE IF NOT EXISTS proxy_presets (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    brightness REAL NOT NULL DEFAULT 0,
    contrast REAL NOT NULL DEFAULT 0,
    saturation REAL NOT NULL DEFAULT 0,
    exposure REAL NOT NULL DEFAULT 0,
    curve_json TEXT,
    is_builtin INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_presets_builtin ON proxy_presets(is_builtin);
CREATE TABLE IF NOT EXISTS user_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// One seed row for step_v12. The fields stand in the order of the columns in its INSERT, and the
// rows below are filled by position, so a new field must be added in the same place in all three.
// is_builtin has no field because the step binds 1 for each row.
struct BuiltinPreset {
  const char* id;
  const char* name;
  const char* description;
  double brightness, contrast, saturation, exposure;
  // Stored as text and bound as it stands. The value "null" is the four-letter JSON word, not SQL
  // NULL, so such a row still has a non-NULL curve_json.
  const char* curve_json;
};

// A mild S curve around a fixed middle: 0.25 falls to 0.22, 0.75 rises to 0.78 and 0.5 stays.
constexpr const char* kCurveA =
    R"([{"input":0.0,"output":0.0},{"input":0.25,"output":0.22},{"input":0.5,"output":0.5},{"input":0.75,"output":0.78},{"input":1.0,"output":1.0}])";
// Lowers 0.3 to 0.28 but lifts both 0.5 and 0.7 by 0.02, so the middle is not fixed here.
constexpr const char* kCurveB =
    R"([{"input":0.0,"output":0.0},{"input":0.3,"output":0.28},{"input":0.5,"output":0.52},{"input":0.7,"output":0.72},{"input":1.0,"output":1.0}])";
// The steepest of the three: 0.2 drops to 0.1 and 0.8 rises to 0.9, again with 0.5 unmoved.
constexpr const char* kCurveC =
    R"([{"input":0.0,"output":0.0},{"input":0.2,"output":0.1},{"input":0.5,"output":0.5},{"input":0.8,"output":0.9},{"input":1.0,"output":1.0}])";

// The id preset_zelvio_standard is repeated in step_v12 as the active preset, and the closing log
// there says 5 presets, so a change to these rows must be matched in both places.
constexpr BuiltinPreset kBuiltinPresets[] = {
    {"preset_neutral", "Neutral", "Aucun ajustement - RAW neutre", 0, 0, 0, 0, "null"},
    {"preset_zelvio_standard", "Zelvio Standard",
     "Preset par défaut Zelvio - léger boost de contraste et saturation", 15, 20, 5, 0, kCurveA},
    {"preset_portrait_warm", "Portrait Warm", "Portrait avec tons chauds et doux", 10, 15, 8, 0.1,
     kCurveB},
    {"preset_bw_high_contrast", "B&W High Contrast", "Noir et blanc contrasté", 0, 40, -100, 0,
     kCurveC},
    {"preset_natural", "Natural", "Rendu naturel et équilibré", 5, 10, 3, 0, "null"},
};

// The editor's preset table without `adjustments_json`, which step 32 adds.
constexpr const char* kV13Table = R"sql(
CREATE TABLE proxy_presets (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    brightness REAL DEFAULT 0,
    contrast REAL DEFAULT 0,
    saturation REAL DEFAULT 0,
    exposure REAL DEFAULT 0,
    highlights REAL DEFAULT 0,
    shadows REAL DEFAULT 0,
    whites REAL DEFAULT 0,
    blacks REAL DEFAULT 0,
    temperature REAL DEFAULT 0,
    tint REAL DEFAULT 0,
    vibrance REAL DEFAULT 0,
    clarity REAL DEFAULT 0,
    hue_red REAL DEFAULT 0,
    hue_orange REAL DEFAULT 0,
    hue_yellow REAL DEFAULT 0,
    hue_green REAL DEFAULT 0,
    hue_cyan REAL DEFAULT 0,
    hue_blue REAL DEFAULT 0,
    hue_purple REAL DEFAULT 0,
    hue_magenta REAL DEFAULT 0,
    saturation_red REAL DEFAULT 0,
    saturation_orange REAL DEFAULT 0,
    saturation_yellow REAL DEFAULT 0,
    saturation_green REAL DEFAULT 0,
    saturation_cyan REAL DEFAULT 0,
    saturation_blue REAL DEFAULT 0,
    saturation_purple REAL DEFAULT 0,
    saturation_magenta REAL DEFAULT 0,
    luminance_red REAL DEFAULT 0,
    luminance_orange REAL DEFAULT 0,
    luminance_yellow REAL DEFAULT 0,
    luminance_green REAL DEFAULT 0,
    luminance_cyan REAL DEFAULT 0,
    luminance_blue REAL DEFAULT 0,
    luminance_purple REAL DEFAULT 0,
    luminance_magenta REAL DEFAULT 0,
    sharpness REAL DEFAULT 0,
    noise_reduction REAL DEFAULT 0,
    vignette REAL DEFAULT 0,
    grain REAL DEFAULT 0,
    luma_curve_json TEXT,
    is_default_for_raw_import INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_presets_default_raw ON proxy_presets(is_default_for_raw_import);
)sql";

}  // namespace

// Creates the tables, seeds the presets, then selects one as active. The order matters because the
// seeds need the tables and the setting names a seeded id.
Status step_v12(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Démarrage migration v12: Table proxy_presets");
  ZV_TRY_VOID(db.exec(kV12Script));
  // OR IGNORE leaves a row whose id is already present untouched, with its own values, instead of
  // failing the step.
  for (const BuiltinPreset& p : kBuiltinPresets) {
    ZV_TRY_VOID(db.execute(
        "INSERT OR IGNORE INTO proxy_presets (id, name, description, brightness, contrast, "
        "saturation, exposure, curve_json, is_builtin) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        {p.id, p.name, p.description, p.brightness, p.contrast, p.saturation, p.exposure,
         p.curve_json, 1}));
  }
  // An active preset that is already recorded under this key wins over the default.
  ZV_TRY_VOID(
      db.execute("INSERT OR IGNORE INTO user_settings (key, value) "
                 "VALUES ('active_proxy_preset_id', 'preset_zelvio_standard')"));
  ZV_TRY_VOID(record_version(db, 12));
  ZV_INFO(kLogTarget,
          "Migration v12 appliquée: Table proxy_presets créée avec 5 presets par défaut");
  return {};
}

// The built-in presets go, as before; the user's own presets are carried into the new table by
// their common columns, so that replacing the table does not lose them.
Status step_v13(sql::Db& db, const StepContext&) {
  // Must be read before the rename and the create below, since afterwards a table of this name
  // exists in either case.
  const bool had_table = table_exists(db, "proxy_presets");
  // The setting may name a built-in preset that the next statements delete. It is removed
  // whichever preset it names, so a user's own choice is cleared too.
  ZV_TRY_VOID(db.execute("DELETE FROM user_settings WHERE key = 'active_proxy_preset_id'"));
  if (had_table) {
    // A NULL flag counts as 0, so such a row is kept as the user's own.
    ZV_TRY_VOID(db.execute("DELETE FROM proxy_presets WHERE COALESCE(is_builtin, 0) <> 0"));
    // Frees the name, because kV13Table creates proxy_presets without IF NOT EXISTS.
    ZV_TRY_VOID(db.exec("ALTER TABLE proxy_presets RENAME TO proxy_presets_v12"));
  }
  ZV_TRY_VOID(db.exec(kV13Table));
  if (had_table) {
    // The old curve_json lands in luma_curve_json. Columns not listed take their defaults, so a
    // carried preset has 0 for highlights, hues and the rest, and is not the default for raw
    // import.
    ZV_TRY_VOID(db.execute(
        "INSERT INTO proxy_presets (id, name, description, brightness, contrast, saturation, "
        "exposure, luma_curve_json, created_at, updated_at) "
        "SELECT id, name, description, brightness, contrast, saturation, exposure, curve_json, "
        "created_at, updated_at FROM proxy_presets_v12"));
    // Only after the copy has succeeded. Dropping the table also removes the indexes that followed
    // it through the rename.
    ZV_TRY_VOID(db.exec("DROP TABLE proxy_presets_v12"));
  }
  ZV_TRY_VOID(record_version(db, 13));
  ZV_INFO(kLogTarget,
          "Migration v13 appliquée: Table proxy_presets recréée avec ~40 champs pour l'éditeur");
  return {};
}

}  // namespace zv::catalog::migrations
