// Steps 32 to 58 on real catalogue files, opened as the catalogue does (foreign keys on, WAL
// journal, busy timeout): older catalogues with their data, the replication triggers, and the
// helpers of other subsystems that the steps call.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sql_render.h"
#include "zelvio/catalog/schema/classes_settings.h"
#include "zelvio/catalog/schema/migration_runner.h"
#include "zelvio/catalog/schema/radios_speciality.h"
#include "zelvio/catalog/seeds/predefined_scenarios.h"
#include "zelvio/core/log.h"

namespace fs = std::filesystem;
using namespace zv;

namespace {

using Strings = std::vector<std::string>;

using zv::testing::render;

// A time written by datetime('now') during this run, not a value from the fixture.
constexpr const char* kIsRecent =
    " BETWEEN datetime('now', '-5 minutes') AND datetime('now', '+1 minute')";

// Each test owns one temporary directory with one catalogue in it, and calls fresh(n) again when
// it needs to start from an older version. Helpers that use ASSERT macros return void, because a
// fatal failure only returns from the function it is written in; it ends the helper, not the test
// that called it.
class MigrationsV32V58Test : public ::testing::Test {
 protected:
  // The sink goes in before the first catalogue is built. Since fresh() ends by emptying the
  // captured lines, a test that uses this default catalogue starts with an empty log.
  void SetUp() override {
    log::install(
        log::Config{log::Level::debug,
                    {},
                    {[this](log::Level level, std::string_view target, const std::string& line) {
                      // Only lines from the migration runner's target are kept, which lets tests
                      // compare the whole captured list without noise from other subsystems.
                      if (target != "zelvio_lib::catalog::migrations") return;
                      std::lock_guard l(m_);
                      // The text up to the first "] " is dropped and the level word put in its
                      // place, so a captured line reads "INFO Migration v32 appliquée: ..." with
                      // no prefix that varies between runs.
                      lines_.push_back(std::string(log::level_word(level)) + " " +
                                       line.substr(line.find("] ") + 2));
                    }}});
    fresh();
  }
  // The sink captures this fixture, so it is removed before the catalogue is closed and the
  // members are destroyed; a log line arriving later would otherwise reach a dead object.
  void TearDown() override {
    log::reset();
    close();
  }

  // The connection is dropped before its directory is deleted, so that SQLite has finished with
  // the file and its WAL companions. Clearing the path makes a second call harmless, and the empty
  // check covers the first fresh(), when there is nothing to delete yet.
  void close() {
    db_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
    dir_.clear();
  }
  // A new catalogue file, migrated up to `version`.
  void fresh(int version = catalog::kLatestSchemaVersion) {
    close();
    // mkdtemp replaces the six X characters in place, hence a mutable string handed over through
    // data(). The path is copied to dir_ only once the directory exists, so close() has nothing to
    // delete after a failure here.
    std::string tmpl = (fs::path(::testing::TempDir()) / "zv_migrations_v58_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db = sql::Db::open((dir_ / "catalog.db").string());
    ASSERT_TRUE(db.ok()) << db.error();
    db_.emplace(std::move(db).value());
    // Foreign key enforcement and the busy timeout belong to the connection, not to the file, so
    // every new catalogue needs them set again, and before the migrations, which are meant to run
    // under these settings.
    ASSERT_TRUE(db_->exec("PRAGMA foreign_keys = ON").ok());
    ASSERT_TRUE(db_->pragma_set("journal_mode", "WAL").ok());
    ASSERT_TRUE(db_->busy_timeout(std::chrono::milliseconds(5000)).ok());
    migrate_ok(version);
    // The steps that build the starting point have logged too. Dropping their lines means later
    // checks see only what the test itself triggers.
    clear_log();
  }
  sql::Db& db() { return *db_; }

  // The stop version is included: migrate_ok(32) on a catalogue at 31 runs step 32 and leaves 32
  // as the highest recorded version. Without an argument the run goes up to the latest step.
  void migrate_ok(std::optional<int> stop_at = std::nullopt) {
    catalog::MigrationOptions options;
    options.catalog_root = dir_;
    options.stop_at = stop_at;
    auto r = catalog::run_migrations(db(), options);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // One string may hold several statements, including trigger bodies with their own semicolons. On
  // failure the whole script is printed next to the database error.
  void exec(const std::string& sql) {
    auto r = db().exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error();
  }

  // Only the first column is read, so queries join what they want to compare with ||. In SQL a
  // NULL operand makes the whole joined text NULL, which is why nullable columns are wrapped in
  // COALESCE. The check is an EXPECT because an ASSERT cannot be used in a function that returns a
  // value; a failed query yields an empty list.
  Strings rows(const std::string& query, const sql::Params& params = {}) {
    auto r = db().query_all(query, params, [](const sql::Row& row) -> Result<std::string> {
      ZV_TRY(sql::Value v, row.get<sql::Value>(0));
      return render(v);
    });
    EXPECT_TRUE(r.ok()) << query << ": " << r.error();
    return r.value_or({});
  }
  // The marker tells a missing row from a row holding empty text. A failed query gives the marker
  // as well, but rows() has by then recorded the failure.
  std::string value(const std::string& query, const sql::Params& params = {}) {
    auto all = rows(query, params);
    return all.empty() ? "<no row>" : all.front();
  }

  // Returns a copy taken under the lock, so callers can loop over it without holding the mutex.
  // The mutex is not recursive, so code that holds it must not call this.
  Strings log_lines() {
    std::lock_guard l(m_);
    return lines_;
  }
  void clear_log() {
    std::lock_guard l(m_);
    lines_.clear();
  }
  // The match is on the entire line, level word included: the same message logged at another level
  // does not count.
  bool logged(const std::string& line) {
    for (const auto& l : log_lines())
      if (l == line) return true;
    return false;
  }
  // rfind with start position 0 can only match at the beginning, so a message that merely mentions
  // one of these words further on is not picked up.
  Strings warnings() {
    Strings out;
    for (const auto& l : log_lines())
      if (l.rfind("WARN ", 0) == 0 || l.rfind("ERROR ", 0) == 0) out.push_back(l);
    return out;
  }

  // Empty means that there is no directory to remove.
  fs::path dir_;
  std::optional<sql::Db> db_;
  // Guards lines_, which is written by the log sink and read by the test.
  std::mutex m_;
  Strings lines_;
};

// One patient, one session, two photos.
constexpr const char* kPatientSessionPhotos =
    "INSERT INTO patients (id, nom, prenom) VALUES ('p0', 'Durand', 'Anne');"
    "INSERT INTO sessions (id, patient_id) VALUES ('s0', 'p0');"
    "INSERT INTO photos (id, session_id) VALUES ('ph1', 's0'), ('ph2', 's0');";

TEST_F(MigrationsV32V58Test, CatalogueAtV31ReachesV58WithItsData) {
  // The rows below use the columns and status values of version 31, so they have to be inserted
  // before any later step runs.
  fresh(31);
  // Each row is there for one step. p1 has two sessions and p2 none, ph1 has two quarter turns and
  // ph2 only an exposure change, the three labels cover a delivered text, a deleted one and a
  // user's own, and the last three rows carry times in ISO form or no time at all.
  exec(
      "INSERT INTO patients (id, nom, prenom, created_at) VALUES "
      "('p1', 'Martin', 'Paul', '2023-01-01 10:00:00'), "
      "('p2', 'Petit', 'Léa', '2023-02-02 10:00:00');"
      "INSERT INTO sessions (id, patient_id, captured_at) VALUES "
      "('s1a', 'p1', '2024-03-01 09:00:00'), ('s1b', 'p1', '2024-05-01 09:00:00');"
      "INSERT INTO custom_labels (id, label_text, usage_count, sync_status, created_at) VALUES "
      "('old_pf', 'Portrait face', 2, 'synced', '2022-01-01 00:00:00'), "
      "('old_del', 'Ancien', 1, 'deleted', '2022-02-02 00:00:00'), "
      "('mine', 'Mon libellé', 4, 'pending', '2022-03-03 00:00:00');"
      "INSERT INTO photos (id, session_id, label_id) VALUES "
      "('ph1', 's1a', 'old_pf'), ('ph2', 's1a', NULL), ('ph3', 's1b', 'mine');"
      "INSERT INTO photo_adjustments_history (id, photo_id, timestamp, parameter_path, "
      "parameter_value, sequence, edit_type, edit_category) VALUES "
      "(10, 'ph1', '2024-03-02 10:00:00', NULL, '90', 0, 'orientation90', 'transform'), "
      "(11, 'ph1', '2024-03-02 10:01:00', NULL, '180', 1, 'orientation90', 'transform'), "
      "(12, 'ph2', '2024-03-02 10:02:00', 'exposure', '0.5', 0, 'adjustment', 'adjustment');"
      "INSERT INTO smtp_configs (id, name, created_at) VALUES "
      "('smtp1', 'Cabinet', '2024-05-01T10:20:30Z');"
      "INSERT INTO export_templates (id, name, category, updated_at) VALUES "
      "('tpl_user', 'Le mien', 'lab', '2024-05-01T10:20:30Z');"
      "INSERT INTO lab_contacts (id, name, email, updated_at) VALUES "
      "('lab1', 'Labo', 'l@example.org', 'Tuesday');");
  // Folds the history into one string in id order, so that a lost, altered or renumbered entry
  // shows up in a single comparison.
  const std::string history =
      "SELECT group_concat(id || ',' || photo_id || ',' || timestamp || ',' || "
      "COALESCE(parameter_path, 'NULL') || ',' || parameter_value || ',' || sequence || ',' || "
      "edit_type || ',' || edit_category, ';') FROM (SELECT * FROM photo_adjustments_history "
      "ORDER BY id)";
  const std::string history_before = value(history);

  migrate_ok();

  // The run has no stop version, so the list goes on to the latest step. A new step must be added
  // to this literal and to the other tests that expect 60 as the highest version.
  EXPECT_EQ(value("SELECT group_concat(version) FROM (SELECT version FROM schema_version WHERE "
                  "version > 31 ORDER BY version)"),
            "32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,"
            "60");
  EXPECT_TRUE(warnings().empty()) << fmt::format("{}", fmt::join(warnings(), "\n"));

  // Step 36 marks the photo once for its two quarter turns; step 37 keeps every history entry.
  EXPECT_EQ(rows("SELECT id || ':' || geometry_model FROM photos ORDER BY id"),
            (Strings{"ph1:legacy_baked", "ph2:parametric", "ph3:parametric"}));
  // The count is of photos, not of history entries: ph1 has two matching entries and is counted
  // once.
  EXPECT_TRUE(
      logged("INFO Migration v36 appliquée: colonne geometry_model (+ 1 photo(s) "
             "marquée(s) legacy_baked)"));
  EXPECT_EQ(value(history), history_before);
  // The kept entries end at id 12, so an insert without an id has to receive 13. This shows that
  // numbering carries on after the table went through the step.
  exec(
      "INSERT INTO photo_adjustments_history (photo_id, parameter_value, sequence, edit_type) "
      "VALUES ('ph2', '1', 1, 'orientation')");
  EXPECT_EQ(value("SELECT MAX(id) FROM photo_adjustments_history"), "13");

  // Step 38: the latest session, else the creation.
  EXPECT_EQ(rows("SELECT id || ':' || last_opened_at FROM patients ORDER BY id"),
            (Strings{"p1:2024-05-01 09:00:00", "p2:2023-02-02 10:00:00"}));
  // Both patients are counted, including p2, whose time comes from its creation because it has no
  // session.
  EXPECT_TRUE(logged("INFO Migration v38: last_opened_at backfillé sur 2 patient(s)"));

  // Steps 33 and 55: eight delivered specialities, then Radios after them.
  EXPECT_EQ(value("SELECT group_concat(id) FROM (SELECT id FROM specialities ORDER BY "
                  "sort_order)"),
            "ortho,implanto,esthetique,endo,paro,proth,conserv,chir,radios");
  EXPECT_EQ(value("SELECT label || ',' || color || ',' || sort_order FROM specialities WHERE id = "
                  "'radios'"),
            "Radios,#60A5FA,8");

  // Step 49: the delivered label takes its stable id and its photo follows; the old status
  // splits into is_predefined and deleted_at.
  EXPECT_EQ(rows("SELECT id || '|' || label_text || '|' || usage_count || '|' || is_predefined || "
                 "'|' || COALESCE(deleted_at, 'NULL') || '|' || sync_status FROM custom_labels "
                 "ORDER BY id"),
            (Strings{"lbl_portrait_face|Portrait face|2|1|NULL|pending",
                     "mine|Mon libellé|4|0|NULL|pending",
                     "old_del|Ancien|1|0|2022-02-02 00:00:00|pending"}));
  EXPECT_EQ(rows("SELECT id || ':' || COALESCE(label_id, 'NULL') FROM photos ORDER BY id"),
            (Strings{"ph1:lbl_portrait_face", "ph2:NULL", "ph3:mine"}));
  // On a finished catalogue any update of a label restamps updated_at, even one that writes the
  // column. Finding the creation time here shows that the value was filled in without being
  // overwritten by that trigger.
  EXPECT_EQ(value("SELECT updated_at FROM custom_labels WHERE id = 'mine'"), "2022-03-03 00:00:00");

  // Step 51: ISO times take the catalogue's form; a value that is no time takes the current one.
  EXPECT_EQ(value("SELECT updated_at FROM smtp_configs WHERE id = 'smtp1'"), "2024-05-01 10:20:30");
  EXPECT_EQ(value("SELECT updated_at FROM export_templates WHERE id = 'tpl_user'"),
            "2024-05-01 10:20:30");
  // Appending the range to the column turns the selected value into 1 or 0, so the check does not
  // depend on the exact second at which the step ran.
  EXPECT_EQ(
      value(std::string("SELECT updated_at") + kIsRecent + " FROM lab_contacts WHERE id = 'lab1'"),
      "1");

  // Steps 48, 56 and 57: the delivered scenarios and classes.
  EXPECT_EQ(value("SELECT COUNT(*) FROM shooting_scenarios WHERE is_predefined = 1"), "4");
  EXPECT_EQ(value("SELECT COUNT(*) FROM shooting_scenario_steps"), "39");
  // The delivered classes carry one fixed time in both columns instead of the time of the
  // migration, so the rows are identical whichever day a catalogue is upgraded.
  EXPECT_EQ(value("SELECT COUNT(*) FROM classes WHERE created_at = '2026-01-01 00:00:00' AND "
                  "updated_at = created_at"),
            "16");
  // Nothing is withdrawn because the classes seeded one step earlier do not include the two former
  // ones; the test for step 57 has to insert those by hand.
  EXPECT_TRUE(logged("INFO Migration v57 appliquée: 0 classe(s) livrée(s) retirée(s)"));
  EXPECT_TRUE(logged("INFO Migration v58 appliquée: 0 cas clinique(s) repris"));

  // The first query returns a row for each reference without a target, so 0 means that no step
  // left a dangling one; the second checks the structure of the file itself.
  EXPECT_EQ(value("SELECT COUNT(*) FROM pragma_foreign_key_check"), "0");
  EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
}

TEST_F(MigrationsV32V58Test, PresetColumnIsAddedOnlyWhereThePresetTableExists) {
  fresh(31);
  migrate_ok(32);
  EXPECT_TRUE(logged("INFO Migration v32: Colonne adjustments_json ajoutée"));

  fresh(31);
  // With the table gone, step 32 must skip the new column and still record itself, or the
  // catalogue would be stuck at 31.
  exec("DROP TABLE proxy_presets");
  migrate_ok(32);
  // Comparing the complete log proves the absence of the line about the added column, which the
  // first half of the test found.
  EXPECT_EQ(log_lines(),
            (Strings{"INFO Migration v32: Ajout adjustments_json sur proxy_presets",
                     "INFO Migration v32 appliquée: adjustments_json sur proxy_presets"}));
  EXPECT_EQ(value("SELECT MAX(version) FROM schema_version"), "32");
}

TEST_F(MigrationsV32V58Test, LabelsMoveToStableIdsAndMergeTheirCountsAtV49) {
  fresh(48);
  // Two situations side by side: 'old_pf' has to merge into a stable row that already exists,
  // while 'old_sf' has no stable row yet and only changes its id. 'Autre' is not a delivered text
  // and must be left alone.
  exec(std::string(kPatientSessionPhotos) +
       "INSERT INTO photos (id, session_id) VALUES ('ph3', 's0'), ('ph4', 's0');"
       // The stable row came from another workstation under a slightly different text.
       "INSERT INTO custom_labels (id, label_text, usage_count, sync_status) VALUES "
       "('lbl_portrait_face', 'Portrait de face', 1, 'synced'), "
       "('old_pf', 'Portrait face', 2, 'synced'), "
       "('old_sf', 'Sourire forcé', 1, 'pending'), "
       "('misc', 'Autre', 0, 'pending');"
       "UPDATE photos SET label_id = 'old_pf' WHERE id IN ('ph1', 'ph2');"
       "UPDATE photos SET label_id = 'lbl_portrait_face' WHERE id = 'ph3';"
       "UPDATE photos SET label_id = 'old_sf' WHERE id = 'ph4';");

  migrate_ok();

  // The merged row gets 1 + 2 = 3 uses. The re-keyed row keeps its single use, and both are now
  // marked as predefined.
  EXPECT_EQ(rows("SELECT id || '|' || usage_count || '|' || is_predefined FROM custom_labels "
                 "ORDER BY id"),
            (Strings{"lbl_portrait_face|3|1", "lbl_sourire_force|1|1", "misc|0|0"}));
  EXPECT_EQ(rows("SELECT id || ':' || label_id FROM photos ORDER BY id"),
            (Strings{"ph1:lbl_portrait_face", "ph2:lbl_portrait_face", "ph3:lbl_portrait_face",
                     "ph4:lbl_sourire_force"}));
  // Only the row that disappeared in the merge leaves a tombstone; 'old_sf', which took a new id,
  // leaves none.
  EXPECT_EQ(rows("SELECT table_name || ':' || record_id FROM sync_tombstones"),
            (Strings{"custom_labels:old_pf"}));
  EXPECT_TRUE(warnings().empty()) << fmt::format("{}", fmt::join(warnings(), "\n"));

  // Label texts and speciality labels are no longer unique.
  exec(
      "INSERT INTO custom_labels (id, label_text) VALUES ('twin', 'Autre');"
      "INSERT INTO specialities (id, label, color) VALUES ('ortho2', 'Orthodontie', '#000000');");
  EXPECT_EQ(value("SELECT COUNT(*) FROM specialities WHERE label = 'Orthodontie'"), "2");
}

TEST_F(MigrationsV32V58Test, LabelRekeyingFailuresAreLoggedAndTheStepGoesOn) {
  fresh(48);
  exec(std::string(kPatientSessionPhotos) +
       "INSERT INTO custom_labels (id, label_text) VALUES ('old_pf', 'Portrait face'), "
       "('old_sf', 'Sourire forcé');"
       "UPDATE photos SET label_id = 'old_pf' WHERE id = 'ph1';"
       "UPDATE photos SET label_id = 'old_sf' WHERE id = 'ph2';"
       "CREATE TRIGGER block_face BEFORE UPDATE OF label_id ON photos "
       "WHEN NEW.label_id = 'lbl_portrait_face' BEGIN SELECT RAISE(ABORT, 'refusé'); END;"
       "PRAGMA foreign_keys = OFF;"
       "INSERT INTO photos (id, session_id, label_id) VALUES ('ph9', 's0', 'ghost');"
       "PRAGMA foreign_keys = ON;");

  migrate_ok();

  EXPECT_EQ(value("SELECT MAX(version) FROM schema_version"), "60");
  // The whole list is compared: one warning for the refused label, carrying the trigger's message,
  // and one for the single orphan, ph9. Neither stops the run, which still reaches the latest
  // version.
  EXPECT_EQ(warnings(),
            (Strings{"WARN Migration v49: id stable 'lbl_portrait_face' non appliqué (non fatal) "
                     ": refusé",
                     "WARN Migration v49: 1 référence(s) de libellé orpheline(s) après reprise"}));
  // There is no 'lbl_portrait_face' row, so the refused move left nothing half done: the old row
  // is still there and ph1 still points at it.
  EXPECT_EQ(rows("SELECT id FROM custom_labels ORDER BY id"),
            (Strings{"lbl_sourire_force", "old_pf"}));
  EXPECT_EQ(rows("SELECT id || ':' || label_id FROM photos ORDER BY id"),
            (Strings{"ph1:old_pf", "ph2:lbl_sourire_force", "ph9:ghost"}));
  // Enforcement is back on after the step.
  EXPECT_EQ(value("PRAGMA foreign_keys"), "1");
}

TEST_F(MigrationsV32V58Test, ScenarioSeedFailureIsLoggedAndStep48StillRecords) {
  fresh(47);
  // The steps table is created by hand, ahead of step 48, so that a trigger can be attached to it
  // before the seeding runs. Step 48 has to accept a table that is already there.
  exec(
      "CREATE TABLE shooting_scenario_steps (id TEXT PRIMARY KEY, scenario_id TEXT NOT NULL "
      "REFERENCES shooting_scenarios(id) ON DELETE CASCADE, name TEXT NOT NULL, position "
      "INTEGER NOT NULL DEFAULT 0, hint TEXT, created_at TEXT NOT NULL DEFAULT "
      "(datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));"
      "CREATE TRIGGER full_disk BEFORE INSERT ON shooting_scenario_steps BEGIN "
      "SELECT RAISE(ABORT, 'disque plein'); END;");

  migrate_ok();

  EXPECT_EQ(value("SELECT MAX(version) FROM schema_version"), "60");
  // A failing seed is a warning, not an error: the step is recorded and the later ones run.
  EXPECT_EQ(warnings(), (Strings{"WARN Migration v48: seed des scénarios prédéfinis en échec (non "
                                 "fatal) : disque plein"}));
  // What the seeding inserted before its failure stays.
  EXPECT_EQ(rows("SELECT id FROM shooting_scenarios"), (Strings{"scn_ortho_ol_debut"}));
}

TEST_F(MigrationsV32V58Test, RadiosSpecialityAtV55) {
  struct Case {
    const char* name;
    const char* setup;
    // One text per row in id order, the last part being 1 for a deleted row.
    Strings expected;  // id:sort_order:deleted of the rows 'radios' and 'xr'
  };
  // The new row's order is one more than the highest present, deleted rows included: 7 gives 8, a
  // deleted row at 20 gives 21, and an empty table gives 0. The label match ignores case and
  // surrounding spaces, so '  RadioGraphie ' counts as present and nothing is added. A deleted row
  // that holds the id itself is neither revived nor given a new order.
  const Case cases[] = {
      {"no X-ray speciality: Radios comes after the others", "", {"radios:8:0"}},
      {"a live one under another id and label",
       "INSERT INTO specialities (id, label, color, "
       "sort_order) VALUES ('xr', '  RadioGraphie ', '#111111', 20);",
       {"xr:20:0"}},
      {"a deleted one does not count, but its order does",
       "INSERT INTO specialities (id, label, "
       "color, sort_order, deleted_at) VALUES ('xr', 'Radiographie', '#111111', 20, "
       "'2024-01-01 00:00:00');",
       {"radios:21:0", "xr:20:1"}},
      {"a deleted row with the id radios stays deleted",
       "INSERT INTO specialities (id, label, "
       "color, sort_order, deleted_at) VALUES ('radios', 'Radios', '#60A5FA', 3, "
       "'2024-01-01 00:00:00');",
       {"radios:3:1"}},
      {"an empty table", "DELETE FROM specialities;", {"radios:0:0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from its own catalogue at version 54, otherwise the rows of one setup
    // would change the highest order seen by the next.
    fresh(54);
    exec(c.setup);
    migrate_ok(55);
    EXPECT_EQ(rows("SELECT id || ':' || sort_order || ':' || (deleted_at IS NOT NULL) FROM "
                   "specialities WHERE id IN ('radios', 'xr') ORDER BY id"),
              c.expected);
    // The line is the same whether or not a row was added, so the rows above are what tells the
    // cases apart.
    EXPECT_TRUE(logged("INFO Migration v55 appliquée: type de séance « Radios »"));
  }
}

TEST_F(MigrationsV32V58Test, DeliveredClassesAreSeededUnlessDeletedAtV56) {
  fresh(55);
  // The tombstone stands for a class that was deleted elsewhere and arrives before the seeding.
  // The seed has to respect it, which leaves 16 - 1 = 15 classes.
  exec("INSERT INTO sync_tombstones (table_name, record_id) VALUES ('classes', 'cls_agenesies')");
  migrate_ok(56);
  EXPECT_EQ(value("SELECT COUNT(*) FROM classes"), "15");
  EXPECT_EQ(value("SELECT COUNT(*) FROM classes WHERE id = 'cls_agenesies'"), "0");
  // The class at order 15 is still found there although one class was skipped: the orders belong
  // to the delivered list and are not counted from the rows inserted.
  EXPECT_EQ(value("SELECT id || ':' || label || ':' || sort_order FROM classes WHERE sort_order "
                  "= 15"),
            "cls_canines_incluses:Canines incluses:15");
  EXPECT_EQ(value("SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE name = 'class_ids'"),
            "1");
}

TEST_F(MigrationsV32V58Test, TwoFormerSpecialitiesAreWithdrawnOnlyWhenUntouchedAtV57) {
  struct Case {
    const char* name;
    const char* setup;
    // Checked twice below, against the count in the log line and against the number of tombstones.
    int removed;
    Strings kept;
  };
  // A class is withdrawn only if nobody can miss it. Switching classes on protects both rows,
  // while use by a session, a new label or archiving protects just the row concerned. The archived
  // case writes the delivered time back, so that the archive flag is the only difference. A list
  // that cannot be parsed counts as no use and does not stop the step.
  const Case cases[] = {
      {"untouched and unused", "", 2, {}},
      {"classes switched on",
       "INSERT INTO cabinet_settings (id, value) VALUES "
       "('classes_enabled', 'true');",
       0,
       {"cls_cas_chirurgical", "cls_parodontie"}},
      {"used by a session",
       "UPDATE sessions SET class_ids = '[\"cls_parodontie\"]';",
       1,
       {"cls_parodontie"}},
      {"renamed",
       "UPDATE classes SET label = 'Paro' WHERE id = 'cls_parodontie';",
       1,
       {"cls_parodontie"}},
      {"archived",
       "UPDATE classes SET is_archived = 1, updated_at = '2026-01-01 00:00:00' WHERE "
       "id = 'cls_cas_chirurgical';",
       1,
       {"cls_cas_chirurgical"}},
      {"a class list that is not JSON counts as empty",
       "UPDATE sessions SET class_ids = 'oops';",
       2,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(56);
    // A catalogue at 56 does not hold these two classes, so they are inserted with the fixed time
    // of the delivered ones in both columns, as untouched rows. The case's setup runs afterwards
    // because it may update them.
    exec(
        "INSERT INTO patients (id, nom, prenom) VALUES ('p0', 'Durand', 'Anne');"
        "INSERT INTO sessions (id, patient_id) VALUES ('s0', 'p0');"
        "INSERT INTO classes (id, label, sort_order, created_at, updated_at) VALUES "
        "('cls_cas_chirurgical', 'Cas chirurgical', 16, '2026-01-01 00:00:00', "
        "'2026-01-01 00:00:00'), "
        "('cls_parodontie', 'Parodontie', 17, '2026-01-01 00:00:00', '2026-01-01 00:00:00');");
    exec(c.setup);
    migrate_ok(57);
    EXPECT_EQ(rows("SELECT id FROM classes WHERE id IN ('cls_cas_chirurgical', 'cls_parodontie') "
                   "ORDER BY id"),
              c.kept);
    EXPECT_TRUE(
        logged(fmt::format("INFO Migration v57 appliquée: {} classe(s) livrée(s) "
                           "retirée(s)",
                           c.removed)));
    // Each withdrawn class leaves a tombstone and each kept one leaves none, so the two numbers
    // must agree.
    EXPECT_EQ(value("SELECT COUNT(*) FROM sync_tombstones WHERE table_name = 'classes'"),
              std::to_string(c.removed));
  }
}

TEST_F(MigrationsV32V58Test, ClinicalCasesTakeTheirPhotoListsAtV58) {
  fresh(57);
  // The photos are linked in reverse, ph2 at position 1 before ph1 at position 0, so a list built
  // in insertion order would fail the check below.
  exec(std::string(kPatientSessionPhotos) +
       "INSERT INTO clinical_cases (id, title, updated_at) VALUES "
       "('c1', 'Cas un', '2000-01-01 00:00:00'), ('c2', 'Cas deux', '2000-01-01 00:00:00');"
       "INSERT INTO clinical_case_photos (clinical_case_id, photo_id, position) VALUES "
       "('c1', 'ph2', 1), ('c1', 'ph1', 0);");

  migrate_ok();

  EXPECT_EQ(rows("SELECT id || ' ' || photo_ids FROM clinical_cases ORDER BY id"),
            (Strings{"c1 [\"ph1\",\"ph2\"]", "c2 []"}));
  // Both cases get a new time, including c2, whose list is empty; the log line likewise counts 2.
  EXPECT_EQ(value(std::string("SELECT COUNT(*) FROM clinical_cases WHERE updated_at") + kIsRecent),
            "2");
  EXPECT_TRUE(logged("INFO Migration v58 appliquée: 2 cas clinique(s) repris"));
  // The link rows are copied into the lists, not moved, so both are still there after the step.
  EXPECT_EQ(value("SELECT COUNT(*) FROM clinical_case_photos"), "2");

  // The guarded form now keeps a written time.
  exec(
      "UPDATE clinical_cases SET title = 'Cas 1', updated_at = '2001-01-01 00:00:00' WHERE id "
      "= 'c1'");
  EXPECT_EQ(value("SELECT updated_at FROM clinical_cases WHERE id = 'c1'"), "2001-01-01 00:00:00");
}

// Every table whose rows replicate: the touch trigger stamps updated_at, the tombstone trigger
// records a deletion, and a second deletion of the same id carries its own time.
TEST_F(MigrationsV32V58Test, SeededLabTemplatesTakeRealLineBreaksAtV60) {
  // Gives id, number of real line breaks and position of the first backslash-n pair. The breaks
  // are counted as the length lost when char(10) is removed, and instr returns 0 when there is no
  // pair: 'tpl_lab_shade|8|0' has eight breaks and no pair. SQLite has no escapes in text
  // literals, so '\\n' in this source is two characters in the query.
  const std::string bodies =
      "SELECT id || '|' || (length(body_template) - length(replace(body_template, char(10), "
      "''))) || '|' || instr(body_template, '\\n') FROM export_templates WHERE id LIKE "
      "'tpl_lab_%' ORDER BY id";
  // A new catalogue: one paragraph a line, no backslash-n pair.
  const Strings seeded = rows(bodies);
  EXPECT_EQ(seeded, (Strings{"tpl_lab_fitting|8|0", "tpl_lab_general|8|0",
                             "tpl_lab_prosthetic|11|0", "tpl_lab_shade|8|0"}));
  const Strings fresh_texts =
      rows("SELECT body_template FROM export_templates WHERE id LIKE 'tpl_lab_%' ORDER BY id");

  // A catalogue seeded before: its rows hold the pairs. One built-in row was changed since
  // and a user's copy holds the seeded text: neither is the seed's, both stay as they are.
  fresh(59);
  // The order matters. All four rows first get the pairs in place of their line breaks, then one
  // is given an extra ending that sets it apart from the seed. The copy is taken last, from a row
  // that still equals the seed, and differs from it in id, name, category source and the
  // is_builtin flag of 0.
  exec(
      "UPDATE export_templates SET body_template = replace(body_template, char(10), '\\n') "
      "WHERE id LIKE 'tpl_lab_%';"
      "UPDATE export_templates SET body_template = body_template || '\\nMerci' WHERE id = "
      "'tpl_lab_prosthetic';"
      "INSERT INTO export_templates (id, name, category, subject_template, body_template, "
      "is_builtin) SELECT 'mine', 'Copie', 'lab', subject_template, body_template, 0 FROM "
      "export_templates WHERE id = 'tpl_lab_shade';");
  const std::string untouched =
      "SELECT id || '=' || body_template FROM export_templates WHERE id IN ('mine', "
      "'tpl_lab_prosthetic') ORDER BY id";
  const Strings before = rows(untouched);
  // Confirms the starting point before the step runs: no real break, and the first pair at
  // character 9 in each row. Without it, a preparation that did nothing could pass for a
  // conversion.
  ASSERT_EQ(rows(bodies), (Strings{"tpl_lab_fitting|0|9", "tpl_lab_general|0|9",
                                   "tpl_lab_prosthetic|0|9", "tpl_lab_shade|0|9"}));

  migrate_ok();

  EXPECT_EQ(rows(bodies), (Strings{"tpl_lab_fitting|8|0", "tpl_lab_general|8|0",
                                   "tpl_lab_prosthetic|0|9", "tpl_lab_shade|8|0"}));
  EXPECT_EQ(rows(untouched), before);
  // The converted rows read as a new catalogue's.
  const Strings converted =
      rows("SELECT body_template FROM export_templates WHERE id LIKE 'tpl_lab_%' ORDER BY id");
  // The lists are sorted by id, so 0, 1 and 3 are fitting, general and shade. Index 2 is the
  // edited prosthetic row, which keeps its pairs and cannot equal the new text.
  for (std::size_t i : {0u, 1u, 3u}) EXPECT_EQ(converted.at(i), fresh_texts.at(i)) << i;
  EXPECT_TRUE(logged("INFO Migration v60 appliquée: 3 modèle(s) converti(s)"));
  EXPECT_EQ(value("SELECT COUNT(*) FROM sync_tombstones WHERE table_name = 'export_templates'"),
            "0");
}

TEST_F(MigrationsV32V58Test, TouchAndTombstoneTriggersOfEveryReplicatedTable) {
  // Guarded stamps the row only when the update left updated_at as it was, so a time written on
  // purpose survives. Plain stamps after every update, even one that writes the column itself.
  enum class Touch { Guarded, Plain };
  struct Case {
    const char* table;
    const char* insert;  // a row with id 'r1'
    const char* change;  // a SET clause that leaves updated_at alone
    Touch touch;
    bool tombstone;
  };
  // The inserts lean on rows that exist beforehand: p0 and s0 from the script below, and the
  // seeded scenario 'scn_ortho_abo'. Each case deletes its own 'r1' at the end.
  const Case cases[] = {
      {"patients", "(id, nom, prenom) VALUES ('r1', 'A', 'B')", "nom = 'C'", Touch::Guarded, true},
      {"sessions", "(id, patient_id) VALUES ('r1', 'p0')", "title = 'T'", Touch::Guarded, true},
      {"photos", "(id, session_id) VALUES ('r1', 's0')", "rating = 3", Touch::Guarded, true},
      {"specialities", "(id, label, color) VALUES ('r1', 'L', '#000')", "label = 'M'",
       Touch::Guarded, true},
      {"classes", "(id, label) VALUES ('r1', 'L')", "label = 'M'", Touch::Guarded, true},
      {"clinical_cases", "(id, title) VALUES ('r1', 'T')", "title = 'U'", Touch::Guarded, true},
      {"shooting_scenarios", "(id, name) VALUES ('r1', 'N')", "name = 'O'", Touch::Guarded, true},
      {"shooting_scenario_steps", "(id, scenario_id, name) VALUES ('r1', 'scn_ortho_abo', 'N')",
       "name = 'O'", Touch::Guarded, true},
      {"export_templates", "(id, name, category) VALUES ('r1', 'N', 'lab')", "name = 'O'",
       Touch::Guarded, true},
      {"export_recipes", "(id, name) VALUES ('r1', 'N')", "name = 'O'", Touch::Guarded, true},
      {"lab_contacts", "(id, name, email) VALUES ('r1', 'N', 'e@example.org')", "name = 'O'",
       Touch::Guarded, true},
      {"smtp_configs", "(id, name) VALUES ('r1', 'N')", "name = 'O'", Touch::Guarded, true},
      {"cabinet_settings", "(id, value) VALUES ('r1', 'true')", "value = 'false'", Touch::Guarded,
       true},
      {"custom_labels", "(id, label_text) VALUES ('r1', 'L')", "label_text = 'M'", Touch::Plain,
       true},
      {"comparisons", "(id, patient_id) VALUES ('r1', 'p0')", "title = 'T'", Touch::Plain, false},
      {"hashtags", "(id, label) VALUES ('r1', 'L')", "label = 'M'", Touch::Plain, false},
  };
  exec(
      "INSERT INTO patients (id, nom, prenom) VALUES ('p0', 'Durand', 'Anne');"
      "INSERT INTO sessions (id, patient_id) VALUES ('s0', 'p0');");
  // Times are stored to the second, so two stamps taken within this test could be equal. A date
  // far in the past makes any new stamp recognisable.
  const std::string old_time = "2000-01-01 00:00:00";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string t = c.table;
    const std::string updated = "SELECT updated_at FROM " + t + " WHERE id = 'r1'";
    exec("INSERT INTO " + t + " " + c.insert);

    exec("UPDATE " + t + " SET updated_at = '" + old_time + "' WHERE id = 'r1'");
    // A guarded table needs two updates: the first must keep the old time, the second changes
    // another column and must replace it. For a plain table the first update already shows the
    // stamp.
    if (c.touch == Touch::Guarded) {
      EXPECT_EQ(value(updated), old_time);
      exec("UPDATE " + t + " SET " + c.change + " WHERE id = 'r1'");
    } else {
      EXPECT_NE(value(updated), old_time);  // a written time is overwritten
    }
    EXPECT_EQ(
        value(std::string("SELECT updated_at") + kIsRecent + " FROM " + t + " WHERE id = 'r1'"),
        "1");

    const std::string tombstone =
        "SELECT deleted_at FROM sync_tombstones WHERE table_name = ?1 AND record_id = 'r1'";
    exec("DELETE FROM " + t + " WHERE id = 'r1'");
    if (!c.tombstone) {
      // Comparisons and hashtags are restamped on change, but their deletion is not recorded.
      EXPECT_EQ(value(tombstone, {t}), "<no row>");
      continue;
    }
    EXPECT_EQ(value(std::string("SELECT deleted_at") + kIsRecent +
                        " FROM sync_tombstones WHERE table_name = ?1 AND record_id = 'r1'",
                    {t}),
              "1");
    // Deleted, created again and deleted again: the tombstone tells the second deletion.
    exec("INSERT INTO " + t + " " + c.insert);
    // The first tombstone is set back in time because both deletions may fall within the same
    // second; otherwise a tombstone that was never renewed would look just like a new one.
    exec("UPDATE sync_tombstones SET deleted_at = '" + old_time + "' WHERE table_name = '" + t +
         "'");
    exec("DELETE FROM " + t + " WHERE id = 'r1'");
    EXPECT_NE(value(tombstone, {t}), old_time);
    // The second deletion renews the existing tombstone, so there is still one for this id.
    EXPECT_EQ(value("SELECT COUNT(*) FROM sync_tombstones WHERE table_name = ?1", {t}), "1");
  }
}

TEST_F(MigrationsV32V58Test, BuiltInRecipesAndTemplatesLeaveNoTombstone) {
  // Two delivered rows and two others are deleted. The template with a NULL flag tests the edge:
  // NULL is not counted as built in, so its deletion is recorded like that of the recipe with 0.
  exec(
      "INSERT INTO export_templates (id, name, category, is_builtin) VALUES "
      "('t_null', 'N', 'lab', NULL);"
      "INSERT INTO export_recipes (id, name, is_builtin) VALUES ('r_user', 'N', 0);"
      "DELETE FROM export_recipes WHERE id IN ('recipe_jpeg_web', 'r_user');"
      "DELETE FROM export_templates WHERE id IN ('tpl_lab_shade', 't_null');");
  EXPECT_EQ(rows("SELECT table_name || ':' || record_id FROM sync_tombstones ORDER BY 1"),
            (Strings{"export_recipes:r_user", "export_templates:t_null"}));

  // A mail configuration inserted without a time gets one; a given time is kept.
  exec(
      "INSERT INTO smtp_configs (id, name) VALUES ('a', 'A');"
      "INSERT INTO smtp_configs (id, name, updated_at) VALUES ('b', 'B', '2020-02-02 00:00:00');");
  EXPECT_EQ(rows(std::string("SELECT updated_at") + kIsRecent +
                 " FROM smtp_configs WHERE id = "
                 "'a'"),
            (Strings{"1"}));
  EXPECT_EQ(value("SELECT updated_at FROM smtp_configs WHERE id = 'b'"), "2020-02-02 00:00:00");
}

TEST_F(MigrationsV32V58Test, SyncQueueTriggersFillTheQueue) {
  // Rows inserted as synced have nothing to send, so p1 and ph2 must not appear in the queue; the
  // other three take the default status and must.
  exec(
      "INSERT INTO patients (id, nom, prenom, sync_status) VALUES ('p1', 'A', 'B', 'synced');"
      "INSERT INTO patients (id, nom, prenom) VALUES ('p2', 'C', 'D');"
      "INSERT INTO sessions (id, patient_id) VALUES ('s1', 'p1');"
      "INSERT INTO photos (id, session_id) VALUES ('ph1', 's1');"
      "INSERT INTO photos (id, session_id, sync_status) VALUES ('ph2', 's1', 'synced');");
  // Lists the payload's keys instead of its values, which fixes which columns are sent and in
  // which order without depending on generated times. Photos are queued with priority 1, patients
  // and sessions with 0.
  const std::string queue =
      "SELECT table_name || ':' || record_id || ':' || action || ':' || priority || ':' || "
      "(SELECT group_concat(key) FROM json_each(payload_json)) FROM sync_queue ORDER BY 1";
  EXPECT_EQ(
      rows(queue),
      (Strings{"patients:p2:insert:0:id,nom,prenom,date_naissance,external_id,external_system",
               "photos:ph1:insert:1:id,session_id,proxy_path,thumb_path,sha256_proxy,width,"
               "height,captured_at_exif,pick_status,rating",
               "sessions:s1:insert:0:id,patient_id,title,captured_at,status,treatment_type,"
               "treatment_phase"}));
  // The comparison with lower() yields 1 when the id holds no capitals, so "32:1" means 32
  // characters in lower case.
  EXPECT_EQ(value("SELECT length(id) || ':' || (id = lower(id)) FROM sync_queue LIMIT 1"), "32:1");

  // synced -> pending queues an update; a second one replaces it.
  exec("UPDATE patients SET sync_status = 'pending' WHERE id = 'p1'");
  const std::string first = value("SELECT id FROM sync_queue WHERE action = 'update'");
  // The row has to go back to synced first, because it is the change from synced to pending that
  // queues an update.
  exec(
      "UPDATE patients SET sync_status = 'synced' WHERE id = 'p1';"
      "UPDATE patients SET sync_status = 'pending', nom = 'E' WHERE id = 'p1'");
  EXPECT_EQ(rows("SELECT id || ':' || json_extract(payload_json, '$.nom') FROM sync_queue WHERE "
                 "action = 'update'")
                .size(),
            1u);
  // A different id shows that the earlier entry was replaced by a new one, not edited, and the
  // payload carries the name set by the same statement that changed the status.
  EXPECT_NE(value("SELECT id FROM sync_queue WHERE action = 'update'"), first);
  EXPECT_EQ(value("SELECT json_extract(payload_json, '$.nom') FROM sync_queue WHERE action = "
                  "'update'"),
            "E");
}

TEST_F(MigrationsV32V58Test, CatalogueAboveTheLatestVersionOpensWithNothingRun) {
  // This number has to stay above the latest version; once a step 61 exists it must be raised.
  exec(
      "INSERT INTO schema_version (version) VALUES (61);"
      "DROP TABLE classes;");  // a later version may have reshaped it; it must not come back
  // Takes the name of every table, index, trigger and view, so anything the run created or dropped
  // would change the string.
  const std::string schema =
      "SELECT group_concat(name) FROM (SELECT name FROM sqlite_schema "
      "ORDER BY name)";
  const std::string before = value(schema);
  clear_log();
  migrate_ok();
  EXPECT_EQ(value(schema), before);
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(value("SELECT MAX(version) FROM schema_version"), "61");
}

// ---- the helpers of other subsystems that the steps call ----

TEST_F(MigrationsV32V58Test, ScenarioSeedInsertsOnlyTheMissingScenarios) {
  // The catalogue was already seeded by its migrations, so this second call must succeed and leave
  // both counts as they were.
  ASSERT_TRUE(catalog::seed_predefined_scenarios(db()).ok());
  EXPECT_EQ(value("SELECT COUNT(*) FROM shooting_scenarios"), "4");
  EXPECT_EQ(value("SELECT COUNT(*) FROM shooting_scenario_steps"), "39");

  // An edited scenario is left as it is, even without steps; a removed one comes back whole.
  exec(
      "UPDATE shooting_scenarios SET name = 'Mon ABO' WHERE id = 'scn_ortho_abo';"
      "DELETE FROM shooting_scenario_steps WHERE scenario_id = 'scn_ortho_abo';"
      "DELETE FROM shooting_scenarios WHERE id = 'scn_logosw_9vues';");
  ASSERT_TRUE(catalog::seed_predefined_scenarios(db()).ok());
  // Presence is decided by the scenario's row alone: the renamed one exists, so its name stays and
  // its deleted steps are not put back.
  EXPECT_EQ(value("SELECT name || ':' || (SELECT COUNT(*) FROM shooting_scenario_steps WHERE "
                  "scenario_id = 'scn_ortho_abo') FROM shooting_scenarios WHERE id = "
                  "'scn_ortho_abo'"),
            "Mon ABO:0");
  EXPECT_EQ(value("SELECT name || '|' || specialty_id || '|' || is_predefined || '|' || "
                  "sort_order FROM shooting_scenarios WHERE id = 'scn_logosw_9vues'"),
            "LOGOSw — 9 vues|ortho|1|2");
  Strings expected;
  // Index 2 is the scenario removed above, which agrees with the sort order of 2 just checked.
  const auto& logosw = catalog::predefined_scenarios()[2];
  // Step ids count from 1 with two digits while positions count from 0, so the ninth step is
  // 'scn_logosw_9vues_09' at position 8.
  for (std::size_t i = 0; i < logosw.steps.size(); ++i)
    expected.push_back(fmt::format("scn_logosw_9vues_{:02}:{}:{}", i + 1, i, logosw.steps[i]));
  EXPECT_EQ(rows("SELECT id || ':' || position || ':' || name FROM shooting_scenario_steps WHERE "
                 "scenario_id = 'scn_logosw_9vues' ORDER BY position"),
            expected);
  // The expected list is built from the same data as the seed. This literal pins its last entry,
  // and with it the number of steps, independently of that data.
  EXPECT_EQ(expected.back(), "scn_logosw_9vues_09:8:Occlusale mandibulaire");
}

TEST_F(MigrationsV32V58Test, ScenarioSeedFailsWithTheFirstDatabaseError) {
  auto mem = sql::Db::open(":memory:");
  ASSERT_TRUE(mem.ok());
  // Only the scenarios table exists, so the first scenario goes in and its first step fails. The
  // error is handed back unchanged, and the inserted scenario stays: the seed does not undo its
  // work by itself.
  ASSERT_TRUE(mem->exec("CREATE TABLE shooting_scenarios (id TEXT PRIMARY KEY, name TEXT, "
                        "specialty_id TEXT, description TEXT, is_predefined INTEGER, sort_order "
                        "INTEGER)")
                  .ok());
  auto r = catalog::seed_predefined_scenarios(*mem);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no such table: shooting_scenario_steps");
  // The fallback of -1 keeps a failed query from being mistaken for a count.
  EXPECT_EQ(mem->query_value<int>("SELECT COUNT(*) FROM shooting_scenarios").value_or(-1), 1);
}

TEST(ClassesEnabledSetting, OnlyTheJsonTrueSwitchesClassesOn) {
  auto db = sql::Db::open(":memory:");
  ASSERT_TRUE(db.ok());
  // The function returns a plain bool, so a missing table, a missing row and an unreadable value
  // all come out as false: classes stay off unless clearly switched on.
  EXPECT_FALSE(catalog::read_classes_enabled(*db));  // no table
  ASSERT_TRUE(
      db->exec("CREATE TABLE cabinet_settings (id TEXT PRIMARY KEY, value TEXT NOT NULL)").ok());
  EXPECT_FALSE(catalog::read_classes_enabled(*db));  // no row
  // The stored text is read as JSON, so spaces around true are accepted, while the string "true",
  // the number 1, a list holding true, a cut-off word and empty text are not the JSON value true.
  const std::pair<const char*, bool> cases[] = {
      {"true", true}, {" true ", true},  {"false", false}, {"\"true\"", false},
      {"1", false},   {"[true]", false}, {"tru", false},   {"", false},
  };
  for (const auto& [stored, expected] : cases) {
    // The id is the primary key, so each case replaces the row of the one before and there is
    // never more than one setting to read.
    ASSERT_TRUE(db->execute("INSERT OR REPLACE INTO cabinet_settings (id, value) VALUES "
                            "('classes_enabled', ?1)",
                            stored)
                    .ok());
    EXPECT_EQ(catalog::read_classes_enabled(*db), expected) << stored;
  }
}

TEST(RadiosSpecialityLookup, PrefersLiveUnarchivedRowsThenTheIdThenTheOrder) {
  struct Case {
    const char* rows;  // (id, label, sort_order, is_archived, deleted_at)
    std::optional<std::string> expected;
  };
  // The id decides before the order: 'radios' at 9 wins over 'xr' at 3. Being archived weighs more
  // than the id, so in the third case 'xr' wins. With neither row holding the id, the lower order
  // wins, 2 before 5. A deleted row is never chosen, and the label must match as a whole:
  // 'Radiographie panoramique' does not.
  const Case cases[] = {
      {"('radios', 'Radios', 9, 0, NULL)", "radios"},
      {"('xr', ' RadioGraphie ', 3, 0, NULL), ('radios', 'Radios', 9, 0, NULL)", "radios"},
      {"('radios', 'Radios', 9, 1, NULL), ('xr', 'radiologie', 3, 0, NULL)", "xr"},
      {"('a', 'radio', 5, 0, NULL), ('b', 'radiographies', 2, 0, NULL)", "b"},
      {"('radios', 'Radios', 9, 0, '2024-01-01 00:00:00')", std::nullopt},
      {"('x', 'Radiographie panoramique', 1, 0, NULL)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    auto db = sql::Db::open(":memory:");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec(std::string("CREATE TABLE specialities (id TEXT PRIMARY KEY, label TEXT, "
                                     "sort_order INTEGER, is_archived INTEGER, deleted_at TEXT);"
                                     "INSERT INTO specialities VALUES ") +
                         c.rows)
                    .ok());
    EXPECT_EQ(catalog::find_radios_speciality(*db), c.expected);
  }
  auto empty = sql::Db::open(":memory:");
  ASSERT_TRUE(empty.ok());
  // The caller cannot tell a failed read from a catalogue without such a speciality; both give no
  // value.
  EXPECT_EQ(catalog::find_radios_speciality(*empty), std::nullopt);  // read error: none
}

}  // namespace
