// Steps 32 to 44: specialities, favourites, clinical cases, hashtags, the parametric geometry
// model, and the groundwork for replicating the catalogue between workstations.
#include <string>

#include "v32_v58_steps.h"

namespace zv::catalog::migrations {

// A catalogue without proxy_presets is not an error: the column is skipped and the version is
// still recorded.
Status step_v32(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v32: Ajout adjustments_json sur proxy_presets");
  if (table_exists(db, "proxy_presets")) {
    ZV_TRY(auto columns, table_columns(db, "proxy_presets"));
    // `added` is false when the column was already there, so the log line below appears only for a
    // real change.
    ZV_TRY(bool added, add_column_if_missing(db, columns, "adjustments_json",
                                             "ALTER TABLE proxy_presets ADD COLUMN "
                                             "adjustments_json TEXT"));
    if (added) ZV_INFO(kLogTarget, "Migration v32: Colonne adjustments_json ajoutée");
  }
  ZV_TRY_VOID(record_version(db, 32));
  ZV_INFO(kLogTarget, "Migration v32 appliquée: adjustments_json sur proxy_presets");
  return {};
}

// Builds the specialities table, then the columns on sessions and patients that refer to it, then
// the seed rows. Those columns are plain TEXT without a foreign key, so the database neither
// checks the id nor clears it when a speciality is deleted.
Status step_v33(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v33: Spécialités + favoris sessions + open_count patients");
  // The label is unique and the touch trigger plain until step 50.
  ZV_TRY_VOID(db.exec(
      "CREATE TABLE IF NOT EXISTS specialities ("
      "id TEXT PRIMARY KEY, "
      "label TEXT NOT NULL UNIQUE, "
      "color TEXT NOT NULL, "
      "sort_order INTEGER NOT NULL DEFAULT 0, "
      "is_archived INTEGER NOT NULL DEFAULT 0, "
      "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
      "updated_at TEXT NOT NULL DEFAULT (datetime('now')));\n"
      "CREATE INDEX IF NOT EXISTS idx_specialities_archived ON specialities(is_archived);\n" +
      plain_touch_trigger("specialities", IfExists::Skip)));

  // One reading serves the three additions below, since each adds a different column and none
  // depends on another having been seen in the list.
  ZV_TRY(auto sessions, table_columns(db, "sessions"));
  ZV_TRY_VOID(add_column_if_missing(db, sessions, "specialty_id",
                                    "ALTER TABLE sessions ADD COLUMN specialty_id TEXT"));
  // SQLite accepts a new NOT NULL column on a filled table only with a non-NULL default. Existing
  // sessions therefore read 0, not a favourite.
  ZV_TRY_VOID(add_column_if_missing(
      db, sessions, "is_favorite",
      "ALTER TABLE sessions ADD COLUMN is_favorite INTEGER NOT NULL DEFAULT 0"));
  ZV_TRY_VOID(add_column_if_missing(db, sessions, "favorited_at",
                                    "ALTER TABLE sessions ADD COLUMN favorited_at TEXT"));
  // This index and the next name columns added just above, so they cannot be created earlier.
  ZV_TRY_VOID(
      db.exec("CREATE INDEX IF NOT EXISTS idx_sessions_specialty ON sessions(specialty_id)"));
  // Equality on is_favorite followed by descending favorited_at lets a query read the favourites
  // newest first without a separate sort.
  ZV_TRY_VOID(
      db.exec("CREATE INDEX IF NOT EXISTS idx_sessions_favorite ON "
              "sessions(is_favorite, favorited_at DESC)"));

  // Read separately from sessions, and before the first change to patients.
  ZV_TRY(auto patients, table_columns(db, "patients"));
  ZV_TRY_VOID(add_column_if_missing(
      db, patients, "open_count",
      "ALTER TABLE patients ADD COLUMN open_count INTEGER NOT NULL DEFAULT 0"));
  ZV_TRY_VOID(add_column_if_missing(db, patients, "last_specialty_id",
                                    "ALTER TABLE patients ADD COLUMN last_specialty_id TEXT"));

  // OR IGNORE applies to the unique label as well as to the id: if a row with another id already
  // holds 'Orthodontie', the 'ortho' seed is skipped and that row stays. Existing colours and sort
  // orders are not overwritten.
  ZV_TRY_VOID(
      db.exec("INSERT OR IGNORE INTO specialities (id, label, color, sort_order) VALUES "
              "('ortho', 'Orthodontie', '#7C9CFF', 0), "
              "('implanto', 'Implantologie', '#FFB86B', 1), "
              "('esthetique', 'Esthétique', '#F5A4D4', 2), "
              "('endo', 'Endodontie', '#A78BFA', 3), "
              "('paro', 'Parodontie', '#5EEAD4', 4), "
              "('proth', 'Prothèse', '#94A3B8', 5), "
              "('conserv', 'Dentisterie conservatrice', '#FBBF24', 6), "
              "('chir', 'Chirurgie orale', '#FCA5A5', 7)"));

  // Recorded last, so that a failure in any statement above returns before the version moves to
  // 33.
  ZV_TRY_VOID(record_version(db, 33));
  ZV_INFO(kLogTarget,
          "Migration v33 appliquée: table specialities + colonnes sessions/patients + seed 8 spés");
  return {};
}

// A case and its photos are joined through clinical_case_photos. The unique pair allows a photo
// once per case but in several cases, while position is not unique, so two photos of a case may
// share one.
Status step_v34(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v34: Cas cliniques");
  // Deleting a case or a photo removes only the link rows, and only on connections where SQLite
  // foreign keys are enabled. specialty_id has no foreign key, so a case outlives its speciality.
  ZV_TRY_VOID(db.exec(
      "CREATE TABLE IF NOT EXISTS clinical_cases ("
      "id TEXT PRIMARY KEY, "
      "title TEXT NOT NULL, "
      "specialty_id TEXT, "
      "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
      "updated_at TEXT NOT NULL DEFAULT (datetime('now')));\n"
      "CREATE INDEX IF NOT EXISTS idx_clinical_cases_specialty ON clinical_cases(specialty_id);\n"
      "CREATE INDEX IF NOT EXISTS idx_clinical_cases_created ON clinical_cases(created_at "
      "DESC);\n" +
      plain_touch_trigger("clinical_cases", IfExists::Skip) +
      "CREATE TABLE IF NOT EXISTS clinical_case_photos ("
      "id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "clinical_case_id TEXT NOT NULL, "
      "photo_id TEXT NOT NULL, "
      "position INTEGER NOT NULL DEFAULT 0, "
      "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
      "UNIQUE(clinical_case_id, photo_id), "
      "FOREIGN KEY(clinical_case_id) REFERENCES clinical_cases(id) ON DELETE CASCADE, "
      "FOREIGN KEY(photo_id) REFERENCES photos(id) ON DELETE CASCADE);\n"
      "CREATE INDEX IF NOT EXISTS idx_clinical_case_photos_case "
      "ON clinical_case_photos(clinical_case_id, position);\n"
      "CREATE INDEX IF NOT EXISTS idx_clinical_case_photos_photo "
      "ON clinical_case_photos(photo_id);\n"));
  ZV_TRY_VOID(record_version(db, 34));
  ZV_INFO(kLogTarget, "Migration v34 appliquée: tables clinical_cases + clinical_case_photos");
  return {};
}

// Adds free notes to photos, then shared hashtags with a link table whose primary key allows a
// given tag once per photo.
Status step_v35(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v35: Notes par photo + hashtags partagés");
  // There is no column check here, unlike in steps 32 and 33: the step expects photos to have no
  // notes column, and SQLite reports an error if it has one.
  ZV_TRY_VOID(db.exec("ALTER TABLE photos ADD COLUMN notes TEXT"));
  // NOCASE makes 'Implant' and 'implant' the same label, but it folds ASCII letters only, so 'Été'
  // and 'été' are two labels. usage_count starts at 0, and the statements written here do not
  // update it when a link is added or removed.
  ZV_TRY_VOID(db.exec(
      "CREATE TABLE IF NOT EXISTS hashtags ("
      "id TEXT PRIMARY KEY, "
      "label TEXT NOT NULL UNIQUE COLLATE NOCASE, "
      "usage_count INTEGER NOT NULL DEFAULT 0, "
      "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
      "updated_at TEXT NOT NULL DEFAULT (datetime('now')));\n"
      "CREATE INDEX IF NOT EXISTS idx_hashtags_usage ON hashtags(usage_count DESC);\n" +
      plain_touch_trigger("hashtags", IfExists::Skip) +
      "CREATE TABLE IF NOT EXISTS photo_hashtags ("
      "photo_id TEXT NOT NULL, "
      "hashtag_id TEXT NOT NULL, "
      "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
      "PRIMARY KEY (photo_id, hashtag_id), "
      "FOREIGN KEY (photo_id) REFERENCES photos(id) ON DELETE CASCADE, "
      "FOREIGN KEY (hashtag_id) REFERENCES hashtags(id) ON DELETE CASCADE);\n"
      "CREATE INDEX IF NOT EXISTS idx_photo_hashtags_photo ON photo_hashtags(photo_id);\n"
      "CREATE INDEX IF NOT EXISTS idx_photo_hashtags_tag ON photo_hashtags(hashtag_id);\n"));
  ZV_TRY_VOID(record_version(db, 35));
  ZV_INFO(kLogTarget, "Migration v35 appliquée: colonne notes + tables hashtags + photo_hashtags");
  return {};
}

// Every photo first receives 'parametric' through the column default, then those with a quarter
// turn in their history are changed to 'legacy_baked'. The column must exist before the update,
// and it is added without a check for an earlier copy.
Status step_v36(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v36: geometry_model (orientation paramétrique non-destructive)");
  ZV_TRY_VOID(
      db.exec("ALTER TABLE photos ADD COLUMN geometry_model TEXT NOT NULL DEFAULT 'parametric'"));
  // Their proxies already carry the quarter turns that earlier versions baked in.
  ZV_TRY(std::int64_t marked,
         db.execute("UPDATE photos SET geometry_model = 'legacy_baked' WHERE id IN (SELECT "
                    "DISTINCT photo_id FROM photo_adjustments_history WHERE edit_type = "
                    "'orientation90')"));
  // The subquery yields each photo id once, so a photo with three 'orientation90' entries counts
  // as one in `marked`.
  ZV_TRY_VOID(record_version(db, 36));
  ZV_INFO(kLogTarget,
          "Migration v36 appliquée: colonne geometry_model (+ {} photo(s) marquée(s) "
          "legacy_baked)",
          marked);
  return {};
}

// SQLite cannot change a CHECK constraint in place, so the table is rebuilt to admit 'orientation'
// beside the older 'orientation90'. Every other accepted value must stay in the list, or the copy
// fails on rows that use it.
Status step_v37(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget,
          "Migration v37: edit_type 'orientation' autorisé dans photo_adjustments_history");
  // The indexes come after the drop on purpose. An index keeps its name when its table is renamed,
  // so IF NOT EXISTS would find the old one and skip, and the drop would then remove it. The ids
  // are copied as they are, which keeps references to them valid and lets AUTOINCREMENT continue
  // above the highest. The column list is fixed: event_id, added in step 43, is not in it, so this
  // rebuild belongs before that step.
  ZV_TRY_VOID(db.exec(
      "ALTER TABLE photo_adjustments_history RENAME TO photo_adjustments_history_old37;\n"
      "CREATE TABLE photo_adjustments_history ("
      "id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "photo_id TEXT NOT NULL, "
      "timestamp TEXT NOT NULL DEFAULT (datetime('now')), "
      "parameter_path TEXT, "
      "parameter_value TEXT NOT NULL, "
      "sequence INTEGER NOT NULL, "
      "edit_type TEXT DEFAULT 'adjustment' CHECK(edit_type IN ('adjustment','rotation','flip',"
      "'zoom','pan','crop','preset','reset','orientation90','straighten','orientation')), "
      "edit_category TEXT DEFAULT 'adjustment' CHECK(edit_category IN ('adjustment','transform',"
      "'view','destructive')), "
      "FOREIGN KEY(photo_id) REFERENCES photos(id) ON DELETE CASCADE);\n"
      "INSERT INTO photo_adjustments_history (id, photo_id, timestamp, parameter_path, "
      "parameter_value, sequence, edit_type, edit_category) "
      "SELECT id, photo_id, timestamp, parameter_path, parameter_value, sequence, edit_type, "
      "edit_category FROM photo_adjustments_history_old37;\n"
      "DROP TABLE photo_adjustments_history_old37;\n"
      "CREATE INDEX IF NOT EXISTS idx_photo_edits ON photo_adjustments_history(photo_id, "
      "sequence);\n"
      "CREATE INDEX IF NOT EXISTS idx_adjustments_history_timestamp ON "
      "photo_adjustments_history(timestamp);\n"
      "CREATE INDEX IF NOT EXISTS idx_edits_history_type ON photo_adjustments_history(photo_id, "
      "edit_type, sequence);\n"));
  ZV_TRY_VOID(record_version(db, 37));
  ZV_INFO(kLogTarget, "Migration v37 appliquée: edit_type 'orientation' autorisé");
  return {};
}

// Adds the column and fills it in the same branch, so a catalogue that already has last_opened_at
// keeps its recorded values.
Status step_v38(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v38: last_opened_at sur patients (dernière consultation)");
  ZV_TRY(auto patients, table_columns(db, "patients"));
  if (!contains(patients, "last_opened_at")) {
    ZV_TRY_VOID(db.exec("ALTER TABLE patients ADD COLUMN last_opened_at TEXT"));
    // The latest session stands in for the last opening: with sessions captured on 2024-01-10 and
    // 2024-03-05 the patient gets 2024-03-05. MAX over no sessions, or over NULL dates only, is
    // NULL, and COALESCE then falls back to the patient's created_at.
    ZV_TRY(std::int64_t filled,
           db.execute("UPDATE patients SET last_opened_at = COALESCE((SELECT MAX(s.captured_at) "
                      "FROM sessions s WHERE s.patient_id = patients.id), created_at) WHERE "
                      "last_opened_at IS NULL"));
    ZV_INFO(kLogTarget, "Migration v38: last_opened_at backfillé sur {} patient(s)", filled);
  }
  ZV_TRY_VOID(record_version(db, 38));
  ZV_INFO(kLogTarget, "Migration v38 appliquée: last_opened_at");
  return {};
}

// Only the column is added. No hash is computed here, so existing photos hold NULL afterwards, and
// readers must accept that.
Status step_v39(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v39: raw_content_hash sur photos (identité RAW pour la sync)");
  ZV_TRY(auto photos, table_columns(db, "photos"));
  ZV_TRY(bool added, add_column_if_missing(db, photos, "raw_content_hash",
                                           "ALTER TABLE photos ADD COLUMN raw_content_hash TEXT"));
  if (added)
    ZV_INFO(kLogTarget,
            "Migration v39: colonne raw_content_hash ajoutée (backfill différé en tâche de fond)");
  ZV_TRY_VOID(record_version(db, 39));
  ZV_INFO(kLogTarget, "Migration v39 appliquée: raw_content_hash");
  return {};
}

// Replaces the touch triggers of the three replicated tables by their guarded form and adds the
// sync state tables. Everything is gathered in one string and run by a single exec.
Status step_v40(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v40: catalogue réplicable (déclencheurs + état de sync)");
  // The guarded triggers reuse the names trg_<table>_updated, so the old ones must go first. IF
  // EXISTS covers a catalogue in which one of them is absent.
  std::string batch =
      "DROP TRIGGER IF EXISTS trg_patients_updated;\n"
      "DROP TRIGGER IF EXISTS trg_sessions_updated;\n"
      "DROP TRIGGER IF EXISTS trg_photos_updated;\n";
  // IfExists::Fail rather than Skip: a leftover trigger of the same name would otherwise be kept
  // silently, and updated_at would go on being overwritten on rows applied from another
  // workstation.
  for (const char* table : {"patients", "sessions", "photos"})
    batch += guarded_touch_trigger(table, IfExists::Fail);
  // receiver_sync_state holds one row per receiver. sync_row_digest holds one per table and
  // record, so a new digest has to replace the former one.
  batch +=
      "CREATE TABLE IF NOT EXISTS receiver_sync_state ("
      "receiver_fingerprint TEXT PRIMARY KEY, "
      "push_watermark TEXT NOT NULL DEFAULT '', "
      "pull_cursor INTEGER NOT NULL DEFAULT 0, "
      "last_sync_at TEXT, "
      "last_error TEXT);\n"
      // What was last pushed per row: opening a patient moves updated_at (open_count), and
      // that alone must not be pushed as a change that could win over a real one elsewhere.
      "CREATE TABLE IF NOT EXISTS sync_row_digest ("
      "table_name TEXT NOT NULL, "
      "record_id TEXT NOT NULL, "
      "digest TEXT NOT NULL, "
      "PRIMARY KEY (table_name, record_id));\n";
  ZV_TRY_VOID(db.exec(batch));
  ZV_TRY_VOID(record_version(db, 40));
  ZV_INFO(kLogTarget, "Migration v40 appliquée");
  return {};
}

// The column is nullable and not filled here, so existing patients start with no hash.
Status step_v41(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v41: profil_picture_hash sur patients (sync des avatars)");
  ZV_TRY(auto patients, table_columns(db, "patients"));
  ZV_TRY_VOID(add_column_if_missing(db, patients, "profil_picture_hash",
                                    "ALTER TABLE patients ADD COLUMN profil_picture_hash TEXT"));
  ZV_TRY_VOID(record_version(db, 41));
  ZV_INFO(kLogTarget, "Migration v41 appliquée");
  return {};
}

// The primary key allows one tombstone per table and record. The table stands ahead of the
// triggers in the batch, since a deletion they catch has to be written there.
Status step_v42(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v42: pierres tombales de synchronisation");
  std::string batch =
      "CREATE TABLE IF NOT EXISTS sync_tombstones ("
      "table_name TEXT NOT NULL, "
      "record_id TEXT NOT NULL, "
      "deleted_at TEXT NOT NULL DEFAULT (datetime('now')), "
      "PRIMARY KEY (table_name, record_id));\n";
  // The same three tables as in step 40. A further replicated table needs both its guarded touch
  // trigger and its tombstone trigger.
  for (const char* table : {"patients", "sessions", "photos"})
    batch += tombstone_trigger(table, IfExists::Skip);
  ZV_TRY_VOID(db.exec(batch));
  ZV_TRY_VOID(record_version(db, 42));
  ZV_INFO(kLogTarget, "Migration v42 appliquée");
  return {};
}

// Creates the replicated edit log and links the local history to it by an optional column. Neither
// created_at nor updated_at has a default, so whoever inserts an event must supply both.
Status step_v43(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v43: journal d'éditions répliqué");
  // photo_id has no foreign key, so an event can be stored before its photo row exists and stays
  // after that row is deleted. The photo index ends with device_id and id, which gives events with
  // the same created_at a definite order: two from one second sort by device, then by id.
  ZV_TRY_VOID(db.exec(
      "CREATE TABLE IF NOT EXISTS photo_edit_events ("
      "id TEXT PRIMARY KEY, "
      "photo_id TEXT NOT NULL, "
      "created_at TEXT NOT NULL, "
      "device_id TEXT NOT NULL, "
      "kind TEXT NOT NULL CHECK(kind IN ('edit','undo','redo','clear','snapshot')), "
      "edit_type TEXT, "
      "parameter_path TEXT, "
      "parameter_value TEXT, "
      "target_event_id TEXT, "
      "updated_at TEXT NOT NULL);\n"
      "CREATE INDEX IF NOT EXISTS idx_edit_events_photo ON photo_edit_events(photo_id, "
      "created_at, device_id, id);\n"
      "CREATE INDEX IF NOT EXISTS idx_edit_events_updated ON photo_edit_events(updated_at);\n"));
  // Read here because step 37 rebuilt this table. History rows written before this step keep a
  // NULL event_id.
  ZV_TRY(auto history, table_columns(db, "photo_adjustments_history"));
  ZV_TRY_VOID(add_column_if_missing(db, history, "event_id",
                                    "ALTER TABLE photo_adjustments_history ADD COLUMN event_id "
                                    "TEXT"));
  ZV_TRY_VOID(record_version(db, 43));
  ZV_INFO(kLogTarget, "Migration v43 appliquée");
  return {};
}

// Extends the table that step 40 created, so it must run after it. The default is required because
// known_tables is NOT NULL and receivers may already have rows.
Status step_v44(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v44: suivi des tables connues (compatibilité de versions)");
  ZV_TRY(auto state, table_columns(db, "receiver_sync_state"));
  ZV_TRY_VOID(add_column_if_missing(
      db, state, "known_tables",
      "ALTER TABLE receiver_sync_state ADD COLUMN known_tables TEXT NOT NULL DEFAULT ''"));
  ZV_TRY_VOID(record_version(db, 44));
  ZV_INFO(kLogTarget, "Migration v44 appliquée");
  return {};
}

}  // namespace zv::catalog::migrations
