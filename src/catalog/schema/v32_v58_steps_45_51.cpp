// Steps 45 to 51: the trash, immediate erasures, capture scenarios, and labels, specialities
// and the laboratory configuration made shareable between workstations.
#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>

#include "v32_v58_steps.h"
#include "zelvio/catalog/seeds/predefined_scenarios.h"

namespace zv::catalog::migrations {

// Takes the catalogue schema through versions 45 to 51, one function per version, each working on
// the open connection it is given. A step alters tables, indexes and triggers, then calls
// record_version as its last database act, so an error returned earlier by ZV_TRY leaves the
// version unrecorded. Columns are added only after reading the table's present ones, whereas
// removing a constraint means copying the rows into a new table under a savepoint. Seeding
// scenarios, re-keying a label and the orphan check may fail with only a warning. Steps 49 to 51
// rely on triggers being put back after a table is replaced.
Status step_v45(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v45: corbeille (deleted_at / deleted_root)");
  for (const char* table : {"patients", "sessions", "photos"}) {
    ZV_TRY(auto columns, table_columns(db, table));
    ZV_TRY_VOID(
        add_column_if_missing(db, columns, "deleted_at",
                              fmt::format("ALTER TABLE {} ADD COLUMN deleted_at TEXT", table)));
    ZV_TRY_VOID(
        add_column_if_missing(db, columns, "deleted_root",
                              fmt::format("ALTER TABLE {} ADD COLUMN deleted_root TEXT", table)));
  }
  // A partial index: it holds only photos in the trash, so live photos add nothing to it. SQLite
  // uses it only for queries whose condition implies deleted_at IS NOT NULL.
  ZV_TRY_VOID(
      db.exec("CREATE INDEX IF NOT EXISTS idx_photos_deleted ON photos(deleted_at) "
              "WHERE deleted_at IS NOT NULL"));
  ZV_TRY_VOID(record_version(db, 45));
  ZV_INFO(kLogTarget, "Migration v45 appliquée");
  return {};
}

Status step_v46(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v46: file des effacements immédiats (Art. 17)");
  // The hash is the primary key, so a medium can wait here only once; a plain second INSERT of the
  // same hash fails. requested_at defaults to the current UTC time.
  ZV_TRY_VOID(
      db.exec("CREATE TABLE IF NOT EXISTS pending_media_erasures (hash TEXT PRIMARY KEY, "
              "requested_at TEXT NOT NULL DEFAULT (datetime('now')))"));
  ZV_TRY_VOID(record_version(db, 46));
  ZV_INFO(kLogTarget, "Migration v46 appliquée");
  return {};
}

Status step_v47(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v47: version d'empreinte de collecte");
  ZV_TRY(auto state, table_columns(db, "receiver_sync_state"));
  // SQLite accepts ADD COLUMN with NOT NULL only when a non-null default comes with it; rows
  // already present read that default.
  ZV_TRY_VOID(add_column_if_missing(
      db, state, "digest_version",
      "ALTER TABLE receiver_sync_state ADD COLUMN digest_version TEXT NOT NULL DEFAULT ''"));
  ZV_TRY_VOID(record_version(db, 47));
  ZV_INFO(kLogTarget, "Migration v47 appliquée");
  return {};
}

// Builds the scenario tables and their triggers in one batch, then links sessions and photos to
// them, and seeds last because the seed needs the tables. Apart from the seed, every failure ends
// the step before its version is recorded.
Status step_v48(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v48: scénarios de prise de vue");
  std::string batch =
      "CREATE TABLE IF NOT EXISTS shooting_scenarios ("
      "id TEXT PRIMARY KEY, "
      "name TEXT NOT NULL, "
      "specialty_id TEXT, "
      "description TEXT, "
      "is_predefined INTEGER NOT NULL DEFAULT 0, "
      "is_archived INTEGER NOT NULL DEFAULT 0, "
      "sort_order INTEGER NOT NULL DEFAULT 0, "
      "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
      "updated_at TEXT NOT NULL DEFAULT (datetime('now')));\n"
      "CREATE TABLE IF NOT EXISTS shooting_scenario_steps ("
      "id TEXT PRIMARY KEY, "
      "scenario_id TEXT NOT NULL REFERENCES shooting_scenarios(id) ON DELETE CASCADE, "
      "name TEXT NOT NULL, "
      "position INTEGER NOT NULL DEFAULT 0, "
      "hint TEXT, "
      "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
      "updated_at TEXT NOT NULL DEFAULT (datetime('now')));\n"
      "CREATE INDEX IF NOT EXISTS idx_scenario_steps_order ON "
      "shooting_scenario_steps(scenario_id, position);\n";
  // Triggers are appended after the CREATE TABLE statements because SQLite refuses a trigger on a
  // table that does not exist yet.
  for (const char* table : {"shooting_scenarios", "shooting_scenario_steps"})
    batch += guarded_touch_trigger(table, IfExists::Skip);
  for (const char* table : {"shooting_scenarios", "shooting_scenario_steps"})
    batch += tombstone_trigger(table, IfExists::Skip);
  ZV_TRY_VOID(db.exec(batch));

  // scenario_id here and scenario_step_id on photos are plain TEXT without REFERENCES. Deleting a
  // scenario cascades to its steps while foreign keys are enforced, but sessions and photos keep
  // the ids they had.
  ZV_TRY(auto sessions, table_columns(db, "sessions"));
  ZV_TRY_VOID(add_column_if_missing(db, sessions, "scenario_id",
                                    "ALTER TABLE sessions ADD COLUMN scenario_id TEXT"));
  ZV_TRY_VOID(db.exec("CREATE INDEX IF NOT EXISTS idx_sessions_scenario ON sessions(scenario_id)"));
  ZV_TRY(auto photos, table_columns(db, "photos"));
  ZV_TRY_VOID(add_column_if_missing(db, photos, "scenario_step_id",
                                    "ALTER TABLE photos ADD COLUMN scenario_step_id TEXT"));
  ZV_TRY_VOID(
      db.exec("CREATE INDEX IF NOT EXISTS idx_photos_scenario_step ON photos(scenario_step_id)"));

  // Every opening seeds them again, so a failure here costs nothing lasting.
  if (auto seeded = seed_predefined_scenarios(db); !seeded.ok())
    ZV_WARN(kLogTarget, "Migration v48: seed des scénarios prédéfinis en échec (non fatal) : {}",
            seeded.error());
  ZV_TRY_VOID(record_version(db, 48));
  ZV_INFO(kLogTarget, "Migration v48 appliquée: scénarios de prise de vue");
  return {};
}

namespace {

// Pairs a fixed id, the same on every workstation, with the label text used to find the row that
// should carry it.
struct StableLabel {
  const char* id;
  const char* text;
};

// The text is compared with label_text by plain equality, so accents, case and spacing must match
// what is stored. For instance, a row 'x1' reading "Sourire forcé" ends up under
// lbl_sourire_force.
constexpr StableLabel kStableLabels[] = {
    {"lbl_portrait_face", "Portrait face"},
    {"lbl_portrait_profil_droit", "Portrait profil droit"},
    {"lbl_portrait_profil_gauche", "Portrait profil gauche"},
    {"lbl_portrait_3_4_droite", "Portrait 3/4 face droite"},
    {"lbl_portrait_3_4_gauche", "Portrait 3/4 face gauche"},
    {"lbl_ecarteur_face", "Vue de face écarteur"},
    {"lbl_ecarteur_occlusale_max", "Vue occlusale arcade maxillaire"},
    {"lbl_ecarteur_occlusale_mand", "Vue occlusale arcade mandibulaire"},
    {"lbl_ecarteur_laterale_droite", "Occlusion latérale droite"},
    {"lbl_ecarteur_laterale_gauche", "Occlusion latérale gauche"},
    {"lbl_sourire_force", "Sourire forcé"},
    {"lbl_contrasteur_max_large", "Maxillaire contrasteur plan large"},
};

// The rebuild of step 49. The old sync_status carried three meanings: 'synced' marked a
// delivered label, 'deleted' a label the user removed, and otherwise the sync state.
constexpr const char* kLabelsRebuild =
    "CREATE TABLE custom_labels_v49 ("
    "id TEXT PRIMARY KEY, "
    "label_text TEXT NOT NULL, "
    "usage_count INTEGER NOT NULL DEFAULT 0, "
    "reference_image_path TEXT, "
    "label_group TEXT, "
    "is_predefined INTEGER NOT NULL DEFAULT 0, "
    "sync_status TEXT NOT NULL DEFAULT 'pending' CHECK(sync_status IN "
    "('pending','synced','conflict')), "
    "deleted_at TEXT, "
    "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "updated_at TEXT NOT NULL DEFAULT (datetime('now')));\n"
    "INSERT INTO custom_labels_v49 (id, label_text, usage_count, reference_image_path, "
    "label_group, is_predefined, sync_status, deleted_at, created_at, updated_at) "
    "SELECT id, label_text, COALESCE(usage_count, 0), reference_image_path, label_group, "
    "CASE WHEN sync_status = 'synced' THEN 1 ELSE 0 END, "
    "'pending', "
    "CASE WHEN sync_status = 'deleted' THEN COALESCE(created_at, datetime('now')) ELSE NULL END, "
    "COALESCE(created_at, datetime('now')), "
    "COALESCE(created_at, datetime('now')) "
    "FROM custom_labels;\n"
    "DROP TABLE custom_labels;\n"
    "ALTER TABLE custom_labels_v49 RENAME TO custom_labels;\n"
    "CREATE INDEX IF NOT EXISTS idx_custom_labels_usage ON custom_labels(usage_count DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_custom_labels_group ON custom_labels(label_group);\n"
    "CREATE INDEX IF NOT EXISTS idx_custom_labels_text ON custom_labels(label_text);\n";

// A unit nested in the step's transaction: rolled back alone on failure.
Status in_savepoint(sql::Db& db, const char* name, const std::function<Status()>& body) {
  // The name goes into the SQL as text, since a savepoint name cannot be a bound parameter; pass a
  // plain identifier.
  ZV_TRY_VOID(db.exec(fmt::format("SAVEPOINT {}", name)));
  Status r = body();
  // ROLLBACK TO undoes the work but leaves the savepoint open, hence the RELEASE after it. Both
  // results are dropped so that the caller receives the error of the body, which is the cause.
  if (!r.ok()) {
    (void)db.exec(fmt::format("ROLLBACK TO {}", name));
    (void)db.exec(fmt::format("RELEASE {}", name));
    return r;
  }
  // Releasing a nested savepoint only merges its changes into the enclosing transaction; they
  // become lasting when that one commits.
  ZV_TRY_VOID(db.exec(fmt::format("RELEASE {}", name)));
  return {};
}

// Points c and d of the re-keying for one label: photos follow the label, and the old row
// either merges into the existing stable row or takes the stable id.
Status move_label(sql::Db& db, const char* stable_id, const std::string& old_id,
                  bool stable_exists) {
  // Needed for both outcomes below. When the stable row does not exist yet, photos point for a
  // moment at an id nobody has, which passes because foreign keys are off during this step.
  ZV_TRY_VOID(db.execute("UPDATE photos SET label_id = ?1 WHERE label_id = ?2", stable_id, old_id));
  // With the stable id free, the row is renamed in place and keeps its text, usage count, picture
  // and group.
  if (!stable_exists) {
    ZV_TRY_VOID(db.execute("UPDATE custom_labels SET id = ?1, is_predefined = 1 WHERE id = ?2",
                           stable_id, old_id));
    return {};
  }
  // The merged row now carries the photos of both, so it carries both counts.
  return in_savepoint(db, "v49_merge", [&]() -> Status {
    // Must come before the DELETE, because the subquery reads the old row. With counts 5 (stable)
    // and 3 (old) the result is 8; with the old row already gone, COALESCE would give 0 and the
    // total would stay 5.
    ZV_TRY_VOID(db.execute(
        "UPDATE custom_labels SET usage_count = usage_count + COALESCE((SELECT usage_count FROM "
        "custom_labels WHERE id = ?2), 0) WHERE id = ?1",
        stable_id, old_id));
    ZV_TRY_VOID(db.execute("DELETE FROM custom_labels WHERE id = ?1", old_id));
    return {};
  });
}

}  // namespace

// Runs in three stages: rebuild the table, give the delivered labels their stable ids, then count
// dangling references. Only the old layout is a valid starting point: the rebuild derives
// is_predefined and deleted_at from sync_status and then sets that column to 'pending' everywhere.
Status step_v49(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v49: libellés — ids stables, updated_at, tombales, UNIQUE retiré");
  // Foreign keys are off for this step (the runner switches them outside its transaction), so
  // dropping the old table leaves the photos' label_id as they are.
  ZV_TRY_VOID(in_savepoint(db, "v49_rebuild", [&]() -> Status {
    // The triggers close the batch because DROP TABLE removes the old table's triggers with it,
    // and the name custom_labels means the new table only after the rename.
    return db.exec(std::string(kLabelsRebuild) +
                   // Unlike the other tables, a written updated_at is overwritten.
                   plain_touch_trigger("custom_labels", IfExists::Fail) +
                   tombstone_trigger("custom_labels", IfExists::Fail));
  }));

  for (const StableLabel& label : kStableLabels) {
    // Excluding the stable id matters: a row that already has it would otherwise be merged into
    // itself and deleted. A failure of this query or the next one ends the step, unlike a failed
    // move.
    ZV_TRY(auto old_id,
           db.query_optional("SELECT id FROM custom_labels WHERE label_text = ?1 AND id <> ?2 "
                             "LIMIT 1",
                             {label.text, label.id},
                             [](const sql::Row& r) { return r.get<std::string>(0); }));
    // Nothing to re-key: no row has this text, or only the one already under the stable id.
    if (!old_id) continue;
    // Chooses between merging and renaming; renaming onto an id already in use would break the
    // primary key.
    ZV_TRY(bool stable_exists,
           db.query_value<bool>("SELECT EXISTS(SELECT 1 FROM custom_labels WHERE id = ?1)",
                                {label.id}));
    // A label that cannot be moved is logged and the loop goes on with the others.
    if (auto moved = move_label(db, label.id, *old_id, stable_exists); !moved.ok())
      ZV_WARN(kLogTarget, "Migration v49: id stable '{}' non appliqué (non fatal) : {}", label.id,
              moved.error());
  }

  // Enforcement comes back on after the runner's commit; the check reads the same either way.
  auto orphans =
      db.query_value<std::int64_t>("SELECT COUNT(*) FROM pragma_foreign_key_check('photos')");
  // Neither a failed check nor a positive count stops the migration; both only leave a warning.
  if (!orphans.ok())
    ZV_WARN(kLogTarget, "Migration v49: foreign_key_check indisponible : {}", orphans.error());
  else if (*orphans > 0)
    ZV_WARN(kLogTarget, "Migration v49: {} référence(s) de libellé orpheline(s) après reprise",
            *orphans);

  ZV_TRY_VOID(record_version(db, 49));
  ZV_INFO(kLogTarget, "Migration v49 appliquée: libellés partageables entre postes");
  return {};
}

Status step_v50(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v50: spécialités — UNIQUE retiré, tombales, deleted_at");
  ZV_TRY(auto columns, table_columns(db, "specialities"));
  // The presence of deleted_at tells that the table already has the new layout. The rebuild is a
  // full copy because SQLite's ALTER TABLE cannot remove a UNIQUE constraint. The copy leaves
  // deleted_at out of its column list, so every existing speciality starts with NULL there.
  if (!contains(columns, "deleted_at")) {
    ZV_TRY_VOID(in_savepoint(db, "v50_rebuild", [&]() -> Status {
      return db.exec(
          "CREATE TABLE specialities_v50 ("
          "id TEXT PRIMARY KEY, "
          "label TEXT NOT NULL, "
          "color TEXT NOT NULL, "
          "sort_order INTEGER NOT NULL DEFAULT 0, "
          "is_archived INTEGER NOT NULL DEFAULT 0, "
          "deleted_at TEXT, "
          "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
          "updated_at TEXT NOT NULL DEFAULT (datetime('now')));\n"
          "INSERT INTO specialities_v50 (id, label, color, sort_order, is_archived, created_at, "
          "updated_at) SELECT id, label, color, sort_order, is_archived, created_at, updated_at "
          "FROM specialities;\n"
          "DROP TABLE specialities;\n"
          "ALTER TABLE specialities_v50 RENAME TO specialities;\n"
          "CREATE INDEX IF NOT EXISTS idx_specialities_archived ON specialities(is_archived);\n"
          "CREATE INDEX IF NOT EXISTS idx_specialities_label ON specialities(label);\n");
    }));
  }
  // Outside the condition, so that rebuilt and already converted tables both get their triggers.
  // The touch trigger is dropped first because it is created with IfExists::Fail; the tombstone
  // trigger is not dropped and uses Skip.
  ZV_TRY_VOID(db.exec("DROP TRIGGER IF EXISTS trg_specialities_updated;\n" +
                      guarded_touch_trigger("specialities", IfExists::Fail) +
                      tombstone_trigger("specialities", IfExists::Skip)));
  ZV_TRY_VOID(record_version(db, 50));
  ZV_INFO(kLogTarget, "Migration v50 appliquée: spécialités partageables entre postes");
  return {};
}

Status step_v51(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v51: configuration du laboratoire réplicable entre postes");
  ZV_TRY(auto smtp, table_columns(db, "smtp_configs"));
  // Nullable and without default, because SQLite refuses ADD COLUMN with a computed default such
  // as datetime('now'). The UPDATE below fills the existing rows and the insert trigger at the end
  // of the step serves new ones.
  ZV_TRY_VOID(add_column_if_missing(db, smtp, "updated_at",
                                    "ALTER TABLE smtp_configs ADD COLUMN updated_at TEXT"));
  // Step 52 tests for this same column and adds it only when missing, so the two steps do not
  // collide.
  ZV_TRY_VOID(add_column_if_missing(db, smtp, "password",
                                    "ALTER TABLE smtp_configs ADD COLUMN password TEXT"));
  // strftime returns NULL for a missing or unreadable created_at, and COALESCE then takes the
  // current time. A created_at of '2025-03-04T08:05:00Z' gives '2025-03-04 08:05:00'.
  ZV_TRY_VOID(db.exec(
      "UPDATE smtp_configs SET updated_at = COALESCE(strftime('%Y-%m-%d %H:%M:%S', created_at), "
      "datetime('now')) WHERE updated_at IS NULL OR updated_at = ''"));

  // Both loops below walk this list and splice the names into SQL, where a table name cannot be
  // bound. The time rewrite also converts offsets to UTC: '2025-01-02T09:30:00+02:00' becomes
  // '2025-01-02 07:30:00'.
  constexpr const char* kTables[] = {"export_templates", "lab_contacts", "export_recipes",
                                     "smtp_configs"};
  // Times written in ISO form (with a T, in either case) take the catalogue's own form; a value
  // that does not read as a time takes the current time.
  for (const char* table : kTables)
    ZV_TRY_VOID(db.exec(fmt::format(
        "UPDATE {} SET updated_at = COALESCE(strftime('%Y-%m-%d %H:%M:%S', updated_at), "
        "datetime('now')) WHERE updated_at LIKE '%T%'",
        table)));
  for (const char* table : kTables) {
    // Wrapped in string_view to compare the characters; == between two const char* would compare
    // addresses.
    const bool has_builtin = std::string_view(table) == "export_templates" ||
                             std::string_view(table) == "export_recipes";
    // Both triggers are created with IfExists::Fail, so each is dropped just before, which also
    // replaces any earlier definition under the same name.
    ZV_TRY_VOID(db.exec(fmt::format("DROP TRIGGER IF EXISTS trg_{}_updated;\n", table) +
                        guarded_touch_trigger(table, IfExists::Fail) +
                        fmt::format("DROP TRIGGER IF EXISTS trg_{}_tombstone;\n", table) +
                        tombstone_trigger(table, IfExists::Fail, has_builtin)));
  }
  // Stands in for the default that updated_at lacks on this table. The WHEN clause leaves a time
  // supplied by the INSERT as it was written.
  ZV_TRY_VOID(
      db.exec("DROP TRIGGER IF EXISTS trg_smtp_configs_inserted;\n"
              "CREATE TRIGGER trg_smtp_configs_inserted AFTER INSERT ON smtp_configs FOR EACH ROW "
              "WHEN NEW.updated_at IS NULL OR NEW.updated_at = '' BEGIN "
              "UPDATE smtp_configs SET updated_at = datetime('now') WHERE id = NEW.id; END;\n"));
  ZV_TRY_VOID(record_version(db, 51));
  ZV_INFO(kLogTarget, "Migration v51 appliquée: configuration du laboratoire réplicable");
  return {};
}

}  // namespace zv::catalog::migrations
