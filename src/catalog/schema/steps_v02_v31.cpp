// Steps 2 to 31. Each is kept as it first ran, intermediate forms included, because catalogues
// of every older version still reach the latest one through them.
#include <algorithm>
#include <initializer_list>
#include <string>

#include "v02_v31_steps.h"

namespace zv::catalog::migrations {

namespace {

// The version row is written before the closing line, so a failed write returns its error and logs
// no success. The runner's transaction is still open here: a later rollback would take back the
// row but not the log line.
Status finish(sql::Db& db, int version, const char* closing_line) {
  ZV_TRY_VOID(record_version(db, version));
  ZV_INFO(kLogTarget, "{}", closing_line);
  return {};
}

// Statements run one by one, then the version row and the closing line.
Status plain_step(sql::Db& db, int version, std::initializer_list<const char*> statements,
                  const char* closing_line) {
  // The first failing entry returns its error, so later entries and the version row are not
  // reached. One entry may hold several statements separated by semicolons, as in steps 7 and 8.
  for (const char* s : statements) ZV_TRY_VOID(db.exec(s));
  return finish(db, version, closing_line);
}

// The match is exact and case-sensitive, while SQLite ignores case in column names, so callers
// must spell a name as the table declares it.
bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// ---- the edit history's rebuilds ----

constexpr const char* kHistoryColumns =
    "id, photo_id, timestamp, parameter_path, parameter_value, sequence, edit_type, edit_category";

// One set of choices for rebuilding photo_adjustments_history. The usual way to change a
// constraint in SQLite is a new table filled from the old one; step 11 takes the same route to
// shed a column. The strings are pasted into the SQL unescaped, so they must be literals.
struct HistoryRebuild {
  // Renames the current table to `old_table` and creates the new one in its place; otherwise
  // (step 11) builds `photo_adjustments_history_new` beside it and renames that at the end.
  bool rename_form;
  // Read only in the rename form; step 11 fills it, but its branch uses fixed table names. It must
  // not name an existing table, or the rename fails.
  const char* old_table;
  // Type and constraints placed after the column name, such as "REAL NOT NULL".
  const char* timestamp;
  // Same form as the timestamp. With "INTEGER NOT NULL", a row holding a null sequence stops the
  // copy and with it the step.
  const char* sequence;
  // Quoted, comma-separated values for the CHECK. The list must include the types already stored,
  // because the copy fails on a row outside it.
  const char* edit_types;
  bool indexes_if_not_exists;
};

std::string history_table(const std::string& name, const HistoryRebuild& r) {
  // Placeholders are filled by position: name, timestamp, sequence, edit types. Only these vary
  // between rebuilds; parameter_path stays nullable, and edit_category keeps the list it got in
  // step 8.
  return fmt::format(
      "CREATE TABLE {} (\n"
      "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    photo_id TEXT NOT NULL,\n"
      "    timestamp {},\n"
      "    parameter_path TEXT,\n"
      "    parameter_value TEXT NOT NULL,\n"
      "    sequence {},\n"
      "    edit_type TEXT DEFAULT 'adjustment' CHECK(edit_type IN ({})),\n"
      "    edit_category TEXT DEFAULT 'adjustment' "
      "CHECK(edit_category IN ('adjustment','transform','view','destructive')),\n"
      "    FOREIGN KEY(photo_id) REFERENCES photos(id) ON DELETE CASCADE\n"
      ");\n",
      name, r.timestamp, r.sequence, r.edit_types);
}

// Keeps every row with its id; columns outside the eight (thumbnail_blob) are left behind.
Status rebuild_history(sql::Db& db, const HistoryRebuild& r) {
  // The doubled braces survive this first format as plain {}, giving a template "INSERT INTO {}
  // (id, ...) SELECT id, ... FROM {}". The branches below fill in target, then source;
  // fmt::runtime is needed there because the template is not a compile-time constant.
  const std::string copy =
      fmt::format("INSERT INTO {{}} ({0}) SELECT {0} FROM {{}};\n", kHistoryColumns);
  std::string script;
  if (r.rename_form) {
    // Moving the old table aside frees its name for the new one. Its indexes go with it and keep
    // their own names.
    script += fmt::format("ALTER TABLE photo_adjustments_history RENAME TO {};\n", r.old_table);
    script += history_table("photo_adjustments_history", r);
    // Ids are copied as they are, which also moves the new table's AUTOINCREMENT counter to the
    // highest one: after copying rows 3 and 7, the next edit gets 8.
    script += fmt::format(fmt::runtime(copy), "photo_adjustments_history", r.old_table);
    script += fmt::format("DROP TABLE {};\n", r.old_table);
  } else {
    script += history_table("photo_adjustments_history_new", r);
    script += fmt::format(fmt::runtime(copy), "photo_adjustments_history_new",
                          "photo_adjustments_history");
    script += "DROP TABLE photo_adjustments_history;\n";
    // This has to follow the drop, since the old table holds the name until then.
    script += "ALTER TABLE photo_adjustments_history_new RENAME TO photo_adjustments_history;\n";
  }
  const char* ine = r.indexes_if_not_exists ? "IF NOT EXISTS " : "";
  // The indexes come last because index names are shared across the database, and the old ones
  // exist until their table is dropped. Created earlier, the IF NOT EXISTS form would be skipped
  // silently and the drop would then leave the table without them. Step 7's
  // idx_adjustments_history_photo is not made again; idx_photo_edits covers the same two columns.
  script += fmt::format(
      "CREATE INDEX {0}idx_photo_edits ON photo_adjustments_history(photo_id, sequence);\n"
      "CREATE INDEX {0}idx_adjustments_history_timestamp ON photo_adjustments_history(timestamp);\n"
      "CREATE INDEX {0}idx_edits_history_type "
      "ON photo_adjustments_history(photo_id, edit_type, sequence);\n",
      ine);
  // The script opens no transaction of its own. If a statement fails halfway, for example in the
  // copy after the rename, it is the runner's transaction that brings the old table back.
  return db.exec(script);
}

// The number is the step that introduced the list; steps 9 and 11 reuse this one. Each later list
// only appends to the one before, so rows accepted by an earlier step pass the next CHECK.
constexpr const char* kEditTypes8 = "'adjustment','rotation','flip','zoom','pan','crop'";
constexpr const char* kEditTypes19 = "'adjustment','rotation','flip','zoom','pan','crop','preset'";
constexpr const char* kEditTypes23 =
    "'adjustment','rotation','flip','zoom','pan','crop','preset','reset'";
constexpr const char* kEditTypes27 =
    "'adjustment','rotation','flip','zoom','pan','crop','preset','reset','orientation90'";
constexpr const char* kEditTypes28 =
    "'adjustment','rotation','flip','zoom','pan','crop','preset','reset','orientation90',"
    "'straighten'";

// Used by steps 9 and 11. There is no default, so an insert must supply the time. A date string
// copied from step 7's text column stays text, since REAL affinity converts only what reads as a
// number.
constexpr const char* kRealTimestamp = "REAL NOT NULL";
// Used from step 19 on. Numbers copied from the REAL column are stored as their text form, not
// turned into dates, so both notations can occur in one table.
constexpr const char* kTextTimestamp = "TEXT NOT NULL DEFAULT (datetime('now'))";

// ---- steps 2 to 11 ----

Status step_v02(sql::Db& db, const StepContext&) {
  // Existing photos read 'none' through the column default. ADD COLUMN has no IF NOT EXISTS form
  // here, so the step fails on a table that already has the column, whereas an existing index is
  // accepted.
  return plain_step(db, 2,
                    {"ALTER TABLE photos ADD COLUMN color_label TEXT DEFAULT 'none'",
                     "CREATE INDEX IF NOT EXISTS idx_photos_color ON photos(color_label)"},
                    "Migration v2 appliquée: ajout de color_label aux photos");
}

Status step_v03(sql::Db& db, const StepContext&) {
  // Existing photos start with a null parent, which SQLite requires of a REFERENCES column added
  // while foreign keys are enforced. Deleting a parent leaves its derived photos in place and
  // clears their parent_id.
  return plain_step(
      db, 3,
      {"ALTER TABLE photos ADD COLUMN parent_id TEXT REFERENCES photos(id) ON DELETE SET NULL",
       "CREATE INDEX IF NOT EXISTS idx_photos_parent ON photos(parent_id)"},
      "Migration v3 appliquée: ajout de parent_id aux photos pour les dérivées");
}

Status step_v04(sql::Db& db, const StepContext&) {
  // The UNIQUE on label_text matters later: step 20 has to merge two rows before it can rename one
  // to the other's text. Deleting a label clears label_id on its photos, which is why the rebuild
  // in step 5 needs foreign keys off.
  return plain_step(
      db, 4,
      {"CREATE TABLE IF NOT EXISTS custom_labels (\n"
       "    id TEXT PRIMARY KEY,\n"
       "    label_text TEXT NOT NULL UNIQUE,\n"
       "    usage_count INTEGER DEFAULT 0,\n"
       "    sync_status TEXT DEFAULT 'pending' CHECK(sync_status IN ('pending', 'synced', "
       "'conflict')),\n"
       "    created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
       ")",
       "CREATE INDEX IF NOT EXISTS idx_custom_labels_usage ON custom_labels(usage_count DESC)",
       "ALTER TABLE photos ADD COLUMN label_id TEXT REFERENCES custom_labels(id) ON DELETE SET "
       "NULL",
       "CREATE INDEX IF NOT EXISTS idx_photos_label ON photos(label_id)"},
      "Migration v4 appliquée: ajout des custom_labels et label_id aux photos");
}

// Runs with foreign keys off (the runner switches them around the step), or dropping the old
// table would clear every photo's label through ON DELETE SET NULL.
Status step_v05(sql::Db& db, const StepContext&) {
  // The new table differs only in accepting 'deleted' in the CHECK. SELECT * relies on both tables
  // having the same five columns in the same order. The old table is dropped, not renamed away,
  // because a rename could carry the reference in photos along with it. The drop also removes the
  // usage index, hence its creation at the end.
  return plain_step(
      db, 5,
      {"CREATE TABLE custom_labels_new (\n"
       "    id TEXT PRIMARY KEY,\n"
       "    label_text TEXT NOT NULL UNIQUE,\n"
       "    usage_count INTEGER DEFAULT 0,\n"
       "    sync_status TEXT DEFAULT 'pending' CHECK(sync_status IN ('pending', 'synced', "
       "'conflict', 'deleted')),\n"
       "    created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
       ")",
       "INSERT INTO custom_labels_new SELECT * FROM custom_labels", "DROP TABLE custom_labels",
       "ALTER TABLE custom_labels_new RENAME TO custom_labels",
       "CREATE INDEX IF NOT EXISTS idx_custom_labels_usage ON custom_labels(usage_count DESC)"},
      "Migration v5 appliquée: support du soft delete pour custom_labels");
}

Status step_v06(sql::Db& db, const StepContext&) {
  // Nothing is backfilled: photos edited before this step keep a null last_edited_at until
  // something writes it.
  return plain_step(db, 6,
                    {"ALTER TABLE photos ADD COLUMN last_edited_at TEXT",
                     "CREATE INDEX IF NOT EXISTS idx_photos_edited ON photos(last_edited_at)"},
                    "Migration v6 appliquée: ajout de last_edited_at pour le suivi des "
                    "modifications");
}

Status step_v07(sql::Db& db, const StepContext&) {
  // Table and indexes travel as one entry. parameter_path is still NOT NULL here, so an edit
  // without a path cannot be stored until step 9 rebuilds the table.
  return plain_step(db, 7,
                    {"CREATE TABLE IF NOT EXISTS photo_adjustments_history (\n"
                     "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                     "    photo_id TEXT NOT NULL REFERENCES photos(id) ON DELETE CASCADE,\n"
                     "    timestamp TEXT NOT NULL DEFAULT (datetime('now')),\n"
                     "    parameter_path TEXT NOT NULL,\n"
                     "    parameter_value TEXT NOT NULL,\n"
                     "    sequence INTEGER NOT NULL,\n"
                     "    FOREIGN KEY (photo_id) REFERENCES photos(id) ON DELETE CASCADE\n"
                     ");\n"
                     "CREATE INDEX IF NOT EXISTS idx_adjustments_history_photo "
                     "ON photo_adjustments_history(photo_id, sequence);\n"
                     "CREATE INDEX IF NOT EXISTS idx_adjustments_history_timestamp "
                     "ON photo_adjustments_history(timestamp);"},
                    "Migration v7 appliquée: système d'historique incrémental des ajustements");
}

Status step_v08(sql::Db& db, const StepContext&) {
  // Both columns default to 'adjustment', so the edits already recorded get that type and category
  // and satisfy the new CHECKs. Adding a type later means changing this CHECK, which is what the
  // rebuilds from step 19 on do.
  return plain_step(
      db, 8,
      {"ALTER TABLE photo_adjustments_history ADD COLUMN edit_type TEXT DEFAULT 'adjustment' "
       "CHECK(edit_type IN ('adjustment','rotation','flip','zoom','pan','crop'));\n"
       "ALTER TABLE photo_adjustments_history ADD COLUMN edit_category TEXT DEFAULT "
       "'adjustment' CHECK(edit_category IN ('adjustment','transform','view','destructive'));\n"
       "CREATE INDEX IF NOT EXISTS idx_edits_history_type "
       "ON photo_adjustments_history(photo_id, edit_type, sequence);"},
      "Migration v8 appliquée: ajout de edit_type et edit_category pour tous les types "
      "d'éditions");
}

Status step_v09(sql::Db& db, const StepContext&) {
  // Besides making parameter_path nullable, the rebuild turns timestamp into a REAL column and
  // gives sequence a default of 0. The edit types stay those of step 8.
  ZV_TRY_VOID(rebuild_history(db, {true, "photo_adjustments_history_old", kRealTimestamp,
                                   "INTEGER DEFAULT 0", kEditTypes8, true}));
  return finish(db, 9,
                "Migration v9 appliquée: parameter_path rendu nullable pour rotation/flip/crop");
}

Status step_v10(sql::Db& db, const StepContext&) {
  // This column lies outside the eight that a rebuild copies, so its contents last only until step
  // 11.
  return plain_step(db, 10,
                    {"ALTER TABLE photo_adjustments_history ADD COLUMN thumbnail_blob BLOB"},
                    "Migration v10 appliquée: ajout de thumbnail_blob pour les thumbnails "
                    "d'édits persistants");
}

// The one step that goes on past a failing statement: a catalogue that already has the cursor
// column (or cannot add it) still gets the history without thumbnails.
Status step_v11(sql::Db& db, const StepContext&) {
  // The result is kept instead of passed through ZV_TRY_VOID, so a failure does not end the step.
  // A failed ALTER undoes only itself in SQLite and leaves the surrounding transaction usable. The
  // "duplicate column" test reads SQLite's message text and decides only which line is logged.
  auto added = db.exec("ALTER TABLE photos ADD COLUMN current_sequence INTEGER DEFAULT -1");
  if (added.ok())
    ZV_INFO(kLogTarget, "Migration v11: Colonne current_sequence créée");
  else if (added.error().find("duplicate column") != std::string::npos)
    ZV_INFO(kLogTarget, "Migration v11: Colonne current_sequence existait déjà");
  else
    ZV_ERROR(kLogTarget, "Migration v11: Erreur lors de l'ajout de current_sequence: {}",
             added.error());

  // From here on errors do end the step: without the column list there is no telling whether the
  // rebuild is needed.
  ZV_TRY(auto history_cols, table_columns(db, "photo_adjustments_history"));
  if (contains(history_cols, "thumbnail_blob")) {
    // The build-beside form is used, with plain CREATE INDEX. That works because dropping the old
    // table has already released the three index names.
    ZV_TRY_VOID(rebuild_history(db, {false, "photo_adjustments_history_new", kRealTimestamp,
                                     "INTEGER DEFAULT 0", kEditTypes8, false}));
    ZV_INFO(kLogTarget,
            "Migration v11: Colonne thumbnail_blob supprimée de photo_adjustments_history");
  } else {
    ZV_INFO(kLogTarget, "Migration v11: Colonne thumbnail_blob n'existait pas");
  }

  // The columns are read again after the ALTER, so this reports the actual schema. The outcome is
  // only logged; version 11 is recorded either way.
  ZV_TRY(auto photo_cols, table_columns(db, "photos"));
  if (contains(photo_cols, "current_sequence"))
    ZV_INFO(kLogTarget, "Migration v11: Vérification OK - colonne current_sequence existe");
  else
    ZV_WARN(kLogTarget, "Migration v11: ERREUR - colonne current_sequence n'existe pas!");
  return finish(db, 11,
                "Migration v11 appliquée: current_sequence ajouté, thumbnail_blob supprimé");
}

// ---- steps 14 to 23 ----

Status step_v14(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Démarrage migration v14: Système de crop cumulatif");
  // The crop rectangle columns have no default, so null means no crop has been stored, and the
  // partial index holds only photos with a crop width. Existing photos get rotation 0 and proxy
  // generation 1 from the defaults.
  ZV_TRY_VOID(
      db.exec("ALTER TABLE photos ADD COLUMN original_width INTEGER;\n"
              "ALTER TABLE photos ADD COLUMN original_height INTEGER;\n"
              "ALTER TABLE photos ADD COLUMN cumulative_crop_x REAL;\n"
              "ALTER TABLE photos ADD COLUMN cumulative_crop_y REAL;\n"
              "ALTER TABLE photos ADD COLUMN cumulative_crop_width REAL;\n"
              "ALTER TABLE photos ADD COLUMN cumulative_crop_height REAL;\n"
              "ALTER TABLE photos ADD COLUMN cumulative_crop_rotation REAL DEFAULT 0;\n"
              "ALTER TABLE photos ADD COLUMN proxy_generation INTEGER DEFAULT 1;\n"
              "ALTER TABLE photos ADD COLUMN baked_transforms TEXT DEFAULT '{}';\n"
              "CREATE INDEX IF NOT EXISTS idx_photos_cropped ON photos(cumulative_crop_width) "
              "WHERE cumulative_crop_width IS NOT NULL;"));
  // The columns were added just above, so the condition matches each existing photo. Width and
  // height are the best figures at hand for the original size; step 15 replaces them where the
  // EXIF text gives both.
  ZV_TRY_VOID(
      db.execute("UPDATE photos SET original_width = width, original_height = height, "
                 "baked_transforms = '{}' WHERE original_width IS NULL"));
  return finish(db, 14,
                "Migration v14 appliquée: Système de crop cumulatif avec régénération de proxy");
}

// A photo whose EXIF text is not valid JSON keeps the dimensions of step 14: one damaged
// record must not stop the whole catalogue from opening.
Status step_v15(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Démarrage migration v15: Correction dimensions originales depuis EXIF");
  // json_extract raises an error on malformed text, and SQL does not promise to evaluate AND from
  // left to right, so the CASE makes sure json_valid is tested first. Both dimensions must be
  // present: {"imageWidth": 4000} alone changes neither column. The CAST turns a quoted "4000"
  // into the integer 4000.
  ZV_TRY(std::int64_t fixed,
         db.execute("UPDATE photos SET "
                    "original_width = CAST(json_extract(exif_json, '$.imageWidth') AS INTEGER), "
                    "original_height = CAST(json_extract(exif_json, '$.imageHeight') AS INTEGER) "
                    "WHERE exif_json IS NOT NULL AND CASE WHEN json_valid(exif_json) THEN "
                    "json_extract(exif_json, '$.imageWidth') IS NOT NULL "
                    "AND json_extract(exif_json, '$.imageHeight') IS NOT NULL ELSE 0 END"));
  ZV_INFO(kLogTarget, "Migration v15: {} photos corrigées avec dimensions EXIF", fixed);
  return finish(db, 15, "Migration v15 appliquée: Dimensions originales corrigées depuis EXIF");
}

Status step_v16(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Démarrage migration v16: Ajout de cumulative_crop_rotation si manquant");
  // Step 14 normally adds the column already, so the usual path only logs. The list is a snapshot
  // from before the ALTER, which is still right for the crop_rotation test because the ALTER does
  // not touch that column.
  ZV_TRY(auto cols, table_columns(db, "photos"));
  if (contains(cols, "cumulative_crop_rotation")) {
    ZV_INFO(kLogTarget, "Migration v16: Colonne cumulative_crop_rotation existait déjà");
  } else {
    ZV_TRY_VOID(db.exec("ALTER TABLE photos ADD COLUMN cumulative_crop_rotation REAL DEFAULT 0"));
    // Development catalogues may carry the value under its earlier name.
    if (contains(cols, "crop_rotation")) {
      // Photos with a null crop_rotation are left out so that they keep the default 0 instead of
      // being overwritten with null.
      ZV_TRY_VOID(
          db.execute("UPDATE photos SET cumulative_crop_rotation = crop_rotation "
                     "WHERE crop_rotation IS NOT NULL"));
      ZV_INFO(kLogTarget,
              "Migration v16: Colonne cumulative_crop_rotation ajoutée et données copiées depuis "
              "crop_rotation");
    } else {
      ZV_INFO(kLogTarget, "Migration v16: Colonne cumulative_crop_rotation ajoutée");
    }
  }
  return finish(db, 16, "Migration v16 appliquée: cumulative_crop_rotation disponible");
}

Status step_v17(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Démarrage migration v17: Galerie - index et presets");
  // Each statement has IF NOT EXISTS, so objects already present are left as they are. The trigger
  // keeps the 50 newest searches: inserting the 51st deletes the one with the oldest created_at.
  // The default time has a resolution of one second, so among searches of the same second the
  // order is not defined.
  return plain_step(db, 17, {R"sql(
CREATE INDEX IF NOT EXISTS idx_photos_gallery_filter ON photos(pick_status, rating, color_label);
CREATE INDEX IF NOT EXISTS idx_photos_label_filter ON photos(label_id) WHERE label_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_photos_captured_at ON photos(captured_at_exif, created_at);
CREATE INDEX IF NOT EXISTS idx_photos_session_id ON photos(session_id);
CREATE INDEX IF NOT EXISTS idx_photos_filename ON photos(original_filename);

CREATE TABLE IF NOT EXISTS gallery_presets (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    params_json TEXT NOT NULL,
    usage_count INTEGER DEFAULT 0,
    last_used_at TEXT,
    is_pinned INTEGER DEFAULT 0,
    display_order INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_gallery_presets_order
    ON gallery_presets(is_pinned DESC, usage_count DESC, display_order);

CREATE TABLE IF NOT EXISTS gallery_recent_searches (
    id TEXT PRIMARY KEY,
    search_text TEXT,
    params_hash TEXT,
    result_count INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_recent_searches_date ON gallery_recent_searches(created_at DESC);
CREATE TRIGGER IF NOT EXISTS trg_recent_searches_cleanup
AFTER INSERT ON gallery_recent_searches
BEGIN
    DELETE FROM gallery_recent_searches
    WHERE id NOT IN (
        SELECT id FROM gallery_recent_searches ORDER BY created_at DESC LIMIT 50
    );
END;
)sql"},
                    "Migration v17 appliquée: Galerie - index de recherche et presets");
}

Status step_v18(sql::Db& db, const StepContext&) {
  // Null for existing photos; no path is worked out here.
  return plain_step(db, 18, {"ALTER TABLE photos ADD COLUMN cached_thumbnail_path TEXT"},
                    "Migration v18 appliquée: Ajout de cached_thumbnail_path pour thumbnails "
                    "édités");
}

Status step_v19(sql::Db& db, const StepContext&) {
  // Beyond adding 'preset', this rebuild returns timestamp to text with a default of now and makes
  // sequence NOT NULL without a default, so an insert must again supply the sequence. Steps 23, 27
  // and 28 keep that shape.
  ZV_TRY_VOID(rebuild_history(db, {true, "photo_adjustments_history_old", kTextTimestamp,
                                   "INTEGER NOT NULL", kEditTypes19, true}));
  return finish(db, 19, "Migration v19 appliquée: Ajout du type 'preset' dans edit_type");
}

// What the merge needs to know about a label: its id, and whether it is soft-deleted, meaning its
// row remains with sync_status 'deleted'.
struct LabelRow {
  std::string id;
  bool deleted;
};

Result<std::optional<LabelRow>> label_named(sql::Db& db, const char* text) {
  // sync_status may be null, and comparing null with 'deleted' gives null, not false. The COALESCE
  // makes such a row count as live. At most one row can match because label_text is unique.
  return db.query_optional(
      "SELECT id, COALESCE(sync_status, '') = 'deleted' FROM custom_labels WHERE label_text = ?1",
      {text}, [](const sql::Row& r) -> Result<LabelRow> {
        ZV_TRY(std::string id, r.get<std::string>(0));
        ZV_TRY(bool deleted, r.get<bool>(1));
        return LabelRow{std::move(id), deleted};
      });
}

// The label text is unique at this version: when both names exist, the photos of one row move
// to the other and the emptied row goes, so the rename cannot fail. The live row is kept, and
// the one already carrying the new name when both are alike.
Status merge_renamed_label(sql::Db& db, const char* old_text, const char* new_text) {
  ZV_TRY(auto old_row, label_named(db, old_text));
  ZV_TRY(auto new_row, label_named(db, new_text));
  // With only the old name present, the UPDATE in step 20 can rename it without a clash; with only
  // the new one, or neither, there is nothing to rename.
  if (!old_row || !new_row) return {};
  // False in one case only: the new-name row is deleted and the old-name row is live. Then the old
  // row survives and takes the new name in step 20. If both are live or both deleted, the new-name
  // row stays.
  const bool keep_new = !new_row->deleted || old_row->deleted;
  const std::string& keep = keep_new ? new_row->id : old_row->id;
  const std::string& drop = keep_new ? old_row->id : new_row->id;
  // Photos must move before the delete below. This step runs with foreign keys on, and ON DELETE
  // SET NULL would otherwise strip the label from the photos still pointing at the dropped row.
  ZV_TRY_VOID(db.execute("UPDATE photos SET label_id = ?1 WHERE label_id = ?2", {keep, drop}));
  // The count is read from the row about to go, so this too must precede the delete. Counts of 3
  // and 5 give 8, and a null on either side counts as 0.
  ZV_TRY_VOID(
      db.execute("UPDATE custom_labels SET usage_count = COALESCE(usage_count, 0) + "
                 "(SELECT COALESCE(usage_count, 0) FROM custom_labels WHERE id = ?2) WHERE id = ?1",
                 {keep, drop}));
  ZV_TRY_VOID(db.execute("DELETE FROM custom_labels WHERE id = ?1", {drop}));
  return {};
}

Status step_v20(sql::Db& db, const StepContext&) {
  // Afterwards at most one of the two names exists, so the UPDATE below cannot break the UNIQUE on
  // label_text. If the new-name row was kept, that UPDATE matches nothing.
  ZV_TRY_VOID(merge_renamed_label(db, "Mordu secteur 3&6", "Mordu secteur 2&3"));
  return plain_step(db, 20,
                    {"UPDATE custom_labels SET label_text = 'Mordu secteur 2&3' "
                     "WHERE label_text = 'Mordu secteur 3&6'",
                     "ALTER TABLE custom_labels ADD COLUMN reference_image_path TEXT"},
                    "Migration v20 appliquée: Renommage libellé + ajout reference_image_path");
}

Status step_v21(sql::Db& db, const StepContext&) {
  // The partial index contains only reference photos, so a query has to filter on is_reference = 1
  // to benefit from it.
  return plain_step(db, 21,
                    {"ALTER TABLE photos ADD COLUMN is_reference INTEGER DEFAULT 0",
                     "CREATE INDEX IF NOT EXISTS idx_photos_is_reference ON photos(is_reference) "
                     "WHERE is_reference = 1"},
                    "Migration v21 appliquée: Ajout colonne is_reference sur photos");
}

Status step_v22(sql::Db& db, const StepContext&) {
  // Labels made before this step have a null group.
  return plain_step(
      db, 22,
      {"ALTER TABLE custom_labels ADD COLUMN label_group TEXT",
       "CREATE INDEX IF NOT EXISTS idx_custom_labels_group ON custom_labels(label_group)"},
      "Migration v22 appliquée: Ajout colonne label_group sur custom_labels");
}

Status step_v23(sql::Db& db, const StepContext&) {
  // Same shape as after step 19; only 'reset' joins the accepted types.
  ZV_TRY_VOID(rebuild_history(db, {true, "photo_adjustments_history_old", kTextTimestamp,
                                   "INTEGER NOT NULL", kEditTypes23, true}));
  return finish(db, 23,
                "Migration v23 appliquée: Ajout du type 'reset' dans edit_type pour undo de "
                "réinitialisation");
}

// ---- steps 25 to 30 ----

// Step 24 already made this table and index under these names, so both statements change
// nothing; they stay for the catalogues that once ran them.
Status step_v25(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v25: Création table cloud_configs");
  // IF NOT EXISTS leaves an existing table's columns alone, so a cloud_configs made without
  // account_name does not gain it here. Step 26 checks for that column and adds it.
  return plain_step(db, 25, {R"sql(
CREATE TABLE IF NOT EXISTS cloud_configs (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    account_email TEXT,
    account_name TEXT,
    expires_at TEXT,
    default_folder_id TEXT,
    default_folder_name TEXT,
    is_active INTEGER DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_cloud_configs_provider ON cloud_configs(provider);
)sql"},
                    "Migration v25 appliquée: Table cloud_configs créée");
}

// Adds `column` (with its declaration) when the table lacks it, and logs that it did.
Status add_missing_column(sql::Db& db, const char* table, const char* column,
                          const char* declaration, const char* added_line) {
  // Reading the columns first makes the call repeatable, which a bare ADD COLUMN is not. Names and
  // declaration go into the SQL unquoted, so pass literals only. A NOT NULL declaration needs a
  // non-null default, as in steps 28 and 30, or SQLite refuses the column.
  ZV_TRY(auto cols, table_columns(db, table));
  // Only the name is compared; an existing column with another type or default is accepted as it
  // is.
  if (contains(cols, column)) return {};
  ZV_TRY_VOID(db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration)));
  ZV_INFO(kLogTarget, "{}", added_line);
  return {};
}

Status step_v26(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v26: Création table lab_contacts + ajout account_name");
  ZV_TRY_VOID(db.exec(R"sql(
CREATE TABLE IF NOT EXISTS lab_contacts (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    email TEXT NOT NULL,
    lab_name TEXT,
    phone TEXT,
    address TEXT,
    specialty TEXT DEFAULT 'general',
    default_template_id TEXT,
    notes TEXT,
    is_favorite INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_lab_contacts_favorite ON lab_contacts(is_favorite DESC, name);
CREATE INDEX IF NOT EXISTS idx_lab_contacts_specialty ON lab_contacts(specialty);
)sql"));
  // A table created by step 25 already has this column, and then nothing is altered or logged.
  ZV_TRY_VOID(add_missing_column(db, "cloud_configs", "account_name", "TEXT",
                                 "Migration v26: Colonne account_name ajoutée à cloud_configs"));
  return finish(db, 26, "Migration v26 appliquée: Table lab_contacts créée, account_name ajouté");
}

Status step_v27(sql::Db& db, const StepContext&) {
  // Same shape as after step 23, with 'orientation90' added to the accepted types.
  ZV_TRY_VOID(rebuild_history(db, {true, "photo_adjustments_history_old", kTextTimestamp,
                                   "INTEGER NOT NULL", kEditTypes27, true}));
  return finish(db, 27,
                "Migration v27 appliquée: Ajout du type 'orientation90' pour undo/redo des "
                "rotations ±90°");
}

Status step_v28(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v28: Ajout baked_fine_rotation + type straighten");
  ZV_TRY_VOID(add_missing_column(db, "photos", "baked_fine_rotation", "REAL NOT NULL DEFAULT 0.0",
                                 "Migration v28: Colonne baked_fine_rotation ajoutée à photos"));
  // The temporary name differs from the other rebuilds, but it too exists only between the rename
  // and the drop within the script.
  ZV_TRY_VOID(rebuild_history(db, {true, "photo_adjustments_history_old28", kTextTimestamp,
                                   "INTEGER NOT NULL", kEditTypes28, true}));
  return finish(db, 28,
                "Migration v28 appliquée: baked_fine_rotation sur photos + type straighten "
                "ajoutés");
}

Status step_v29(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v29: Ajout profil_picture sur patients");
  // Nullable, so existing patients simply have no picture.
  ZV_TRY_VOID(add_missing_column(db, "patients", "profil_picture", "TEXT",
                                 "Migration v29: Colonne profil_picture ajoutée à patients"));
  return finish(db, 29, "Migration v29 appliquée: profil_picture sur patients");
}

Status step_v30(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v30: Ajout is_demo sur patients");
  // The default 0 marks the patients already in the catalogue as not demo, and NOT NULL spares
  // readers a third state.
  ZV_TRY_VOID(add_missing_column(db, "patients", "is_demo", "INTEGER NOT NULL DEFAULT 0",
                                 "Migration v30: Colonne is_demo ajoutée à patients"));
  return finish(db, 30, "Migration v30 appliquée: is_demo sur patients");
}

}  // namespace

const std::vector<Step>& steps_v2_to_v31() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The number in each entry must equal the one its function records. Only step 5 turns
  // foreign keys off: the history rebuilds drop a child table, which leaves photos untouched.
  static const std::vector<Step> steps = {
      {2, &step_v02},  {3, &step_v03},  {4, &step_v04},  {5, &step_v05, true}, {6, &step_v06},
      {7, &step_v07},  {8, &step_v08},  {9, &step_v09},  {10, &step_v10},      {11, &step_v11},
      {12, &step_v12}, {13, &step_v13}, {14, &step_v14}, {15, &step_v15},      {16, &step_v16},
      {17, &step_v17}, {18, &step_v18}, {19, &step_v19}, {20, &step_v20},      {21, &step_v21},
      {22, &step_v22}, {23, &step_v23}, {24, &step_v24}, {25, &step_v25},      {26, &step_v26},
      {27, &step_v27}, {28, &step_v28}, {29, &step_v29}, {30, &step_v30},      {31, &step_v31},
  };
  return steps;
}

}  // namespace zv::catalog::migrations
