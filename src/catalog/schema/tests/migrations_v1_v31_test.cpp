// The initial schema and steps 2 to 31, on real catalogue files opened as the catalogue does
// (foreign keys on, WAL journal, busy timeout).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sql_render.h"
#include "v02_v31_paths.h"
#include "zelvio/catalog/schema/migration_runner.h"
#include "zelvio/core/log.h"
#include "zelvio/core/log_text.h"

namespace fs = std::filesystem;
using namespace zv;
using catalog::MigrationOptions;

namespace {

using zv::testing::render;

// Gives a test its own temporary directory, one open connection to a catalogue file in it, and a
// record of the migration log. The table-driven tests call TearDown() and SetUp() themselves
// between cases, on top of the calls GoogleTest makes, so the pair has to stay repeatable on one
// object: SetUp() may rely on nothing left in dir_ or db_.
class MigrationsTest : public ::testing::Test {
 protected:
  // mkdtemp() replaces the six X characters in the buffer it is given, so tmpl must be a writable
  // string and holds the real directory name only after the call. The log sink goes in before
  // open(), which means it is in place before a test can run its first migration.
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "zv_migrations_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    log::install(
        log::Config{log::Level::debug,
                    {},
                    {[this](log::Level level, std::string_view target, const std::string& line) {
                      // Messages of other targets are dropped here, so a test's expected text can
                      // match only what the migrations themselves report.
                      if (target != "zelvio_lib::catalog::migrations") return;
                      std::lock_guard l(m_);
                      // The text up to and including the first "] " is cut off, because a prefix
                      // there would vary from run to run. The level word is put in its place,
                      // which gives lines such as "INFO Migration v15: 0 photos corrigées avec
                      // dimensions EXIF", the form the expectations are written in.
                      lines_.push_back(std::string(log::level_word(level)) + " " +
                                       line.substr(line.find("] ") + 2));
                    }}});
    open();
  }
  // Order matters. The installed sink holds a pointer to this fixture, so the log is reset first.
  // The connection is then closed before the directory with the database and its WAL files is
  // deleted beneath it.
  void TearDown() override {
    log::reset();
    db_.reset();
    fs::remove_all(dir_);
  }

  // Same file name for the whole life of dir_, so a second open() finds the data the first
  // connection wrote.
  std::string path() const { return (dir_ / "catalog.db").string(); }

  // Doubles as a reopen: a connection that is still there is closed first, then the same file is
  // opened again. SQLite keeps foreign_keys and the busy timeout per connection, so both must be
  // set each time. WAL mode is stored in the file and setting it again changes nothing. A failing
  // ASSERT leaves this function but not its caller.
  void open() {
    db_.reset();
    auto db = sql::Db::open(path());
    ASSERT_TRUE(db.ok()) << db.error();
    db_.emplace(std::move(db).value());
    ASSERT_TRUE(db_->exec("PRAGMA foreign_keys = ON").ok());
    ASSERT_TRUE(db_->pragma_set("journal_mode", "WAL").ok());
    ASSERT_TRUE(db_->busy_timeout(std::chrono::milliseconds(5000)).ok());
  }
  // Needs an open connection: dereferencing the empty optional would be undefined behaviour. A
  // test that resets db_ must call open() before it uses this or any helper built on it.
  sql::Db& db() { return *db_; }

  // Without stop_at the runner gets no upper bound. Tests that check the state of one version pass
  // it, so that later steps cannot change what they compare. The catalogue root handed over is the
  // temporary directory, while the paths in the test rows lie under the root written to
  // catalog_meta, such as /srv/cat.
  Status migrate(std::optional<int> stop_at = std::nullopt) {
    MigrationOptions options;
    options.catalog_root = dir_;
    options.stop_at = stop_at;
    return catalog::run_migrations(db(), options);
  }
  // ASSERT_TRUE returns from this helper only, and the test that called it carries on. Callers
  // therefore compare the version or the recorded steps afterwards where the rest depends on it.
  void migrate_ok(std::optional<int> stop_at) {
    auto r = migrate(stop_at);
    ASSERT_TRUE(r.ok()) << r.error();
  }

  // On an error the check fails and -1 comes back, a number equal to no version a test expects, so
  // the comparison at the caller fails as well instead of crashing.
  int version() {
    auto v = catalog::schema_version(db());
    EXPECT_TRUE(v.ok()) << v.error();
    return v.value_or(-1);
  }

  // Column 0 of every row, rendered as text.
  std::vector<std::string> rows(const std::string& query, const sql::Params& params = {}) {
    // Reading the column as a general sql::Value accepts whatever storage class SQLite returns, so
    // one helper serves counts, text and NULL. Numbers are then compared as text: a count of 31 is
    // expected as "31". A failed query marks the test as failed, with the query in the message,
    // and yields an empty list.
    auto r = db().query_all(query, params, [](const sql::Row& row) -> Result<std::string> {
      ZV_TRY(sql::Value v, row.get<sql::Value>(0));
      return render(v);
    });
    EXPECT_TRUE(r.ok()) << query << ": " << r.error();
    return r.value_or({});
  }
  // The marker keeps "no row at all" apart from a row holding an empty string, which several path
  // checks expect. A query that fails ends up here too, after rows() has already reported it.
  std::string value(const std::string& query) {
    auto all = rows(query);
    return all.empty() ? "<no row>" : all.front();
  }

  // "name TYPE [NOT NULL] [DEFAULT x] [PK]" for every column, in stored order.
  std::vector<std::string> columns(const std::string& table) {
    return rows(
        "SELECT name || ' ' || type || CASE WHEN \"notnull\" THEN ' NOT NULL' ELSE '' END || "
        "CASE WHEN dflt_value IS NOT NULL THEN ' DEFAULT ' || dflt_value ELSE '' END || "
        "CASE WHEN pk THEN ' PK' ELSE '' END FROM pragma_table_info(?1) ORDER BY cid",
        {table});
  }
  // "name(col, col DESC)" and " WHERE" for partial indexes; the automatic ones included.
  std::vector<std::string> indexes(const std::string& table) {
    return rows(
        "SELECT il.name || '(' || (SELECT group_concat(name || CASE WHEN \"desc\" THEN ' DESC' "
        "ELSE '' END, ', ') FROM (SELECT name, \"desc\" FROM pragma_index_xinfo(il.name) "
        "WHERE key = 1 ORDER BY seqno)) || ')' || CASE WHEN il.partial THEN ' WHERE' ELSE '' END "
        "FROM pragma_index_list(?1) il ORDER BY il.name",
        {table});
  }
  std::vector<std::string> triggers(const std::string& table) {
    // Names are compared, not bodies. What the triggers do is checked separately by firing them in
    // expect_first_form_triggers_at_work().
    return rows(
        "SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ?1 "
        "ORDER BY name",
        {table});
  }

  std::vector<std::string> log_lines() {
    // The list is copied under the lock, so logged() can walk its copy while the sink is free to
    // add lines.
    std::lock_guard l(m_);
    return lines_;
  }
  bool logged(const std::string& text) {
    // A match anywhere in the line is enough, so an expectation may stop early. "WARN Migration
    // v31: Erreur parse config JSON: " leaves out the parser's own wording that follows.
    for (const auto& line : log_lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // The schema of a new catalogue at version 31, part by part, and its first triggers at work.
  void expect_v31_tables();
  void expect_v31_columns();
  void expect_v31_indexes();
  void expect_v31_triggers();
  void expect_first_form_triggers_at_work();

  fs::path dir_;
  // Optional so that the connection can be closed while the fixture lives on, be it to reopen the
  // file or to let another program read it.
  std::optional<sql::Db> db_;
  // Guards lines_, which the log sink fills and log_lines() reads.
  std::mutex m_;
  std::vector<std::string> lines_;
};

// Text, to match what rows() returns: 3 gives "1", "2", "3". Comparing the whole list with
// schema_version shows a skipped step or one recorded twice, which a check of the highest version
// would miss.
std::vector<std::string> versions_up_to(int n) {
  std::vector<std::string> out;
  for (int v = 1; v <= n; ++v) out.push_back(std::to_string(v));
  return out;
}

void MigrationsTest::expect_v31_tables() {
  // The full list is compared, so a work table that a rebuilding step forgot to drop would show up
  // as an extra name. sqlite_sequence is SQLite's own: it appears once a table with AUTOINCREMENT
  // has been created.
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"catalog_meta",
                                      "cloud_configs",
                                      "comparison_photos",
                                      "comparisons",
                                      "contacts",
                                      "custom_labels",
                                      "export_basket",
                                      "export_history",
                                      "export_queue",
                                      "export_recipes",
                                      "export_templates",
                                      "gallery_presets",
                                      "gallery_recent_searches",
                                      "lab_contacts",
                                      "patients",
                                      "photo_adjustments_history",
                                      "photo_tags",
                                      "photos",
                                      "proxy_presets",
                                      "schema_version",
                                      "sessions",
                                      "smtp_configs",
                                      "sqlite_sequence",
                                      "sync_log",
                                      "sync_queue",
                                      "tags",
                                      "user_settings"}));
}

void MigrationsTest::expect_v31_columns() {
  // Order counts in these lists. ALTER TABLE ADD COLUMN appends at the end, so a column placed
  // elsewhere, or two steps exchanged, fails the comparison even if the set of columns is the
  // same.
  EXPECT_EQ(columns("patients"),
            (std::vector<std::string>{
                "id TEXT PK", "external_id TEXT", "external_system TEXT DEFAULT 'manual'",
                "nom TEXT NOT NULL", "prenom TEXT NOT NULL", "date_naissance TEXT", "email TEXT",
                "telephone TEXT", "notes TEXT", "sync_status TEXT DEFAULT 'pending'",
                "created_at TEXT NOT NULL DEFAULT datetime('now')",
                "updated_at TEXT NOT NULL DEFAULT datetime('now')", "profil_picture TEXT",
                "is_demo INTEGER NOT NULL DEFAULT 0"}));
  EXPECT_EQ(columns("sessions"),
            (std::vector<std::string>{
                "id TEXT PK", "patient_id TEXT NOT NULL", "title TEXT", "notes TEXT",
                "captured_at TEXT NOT NULL DEFAULT datetime('now')", "status TEXT DEFAULT 'draft'",
                "treatment_type TEXT", "treatment_phase TEXT", "sync_status TEXT DEFAULT 'pending'",
                "created_at TEXT NOT NULL DEFAULT datetime('now')",
                "updated_at TEXT NOT NULL DEFAULT datetime('now')"}));
  // The tail mirrors the order of the steps: current_sequence comes with step 11, original_width
  // and the crop width with step 14, and baked_fine_rotation with step 28. The crop sizes have no
  // default, so NULL means that no crop was recorded, while the rotation beside them starts at 0.
  EXPECT_EQ(columns("photos"), (std::vector<std::string>{
                                   "id TEXT PK",
                                   "session_id TEXT NOT NULL",
                                   "raw_path TEXT",
                                   "proxy_path TEXT",
                                   "thumb_path TEXT",
                                   "sha256_proxy TEXT",
                                   "original_filename TEXT",
                                   "mime_type TEXT",
                                   "byte_size INTEGER",
                                   "width INTEGER",
                                   "height INTEGER",
                                   "orientation INTEGER DEFAULT 1",
                                   "captured_at_exif TEXT",
                                   "exif_json TEXT",
                                   "pick_status TEXT DEFAULT 'pending'",
                                   "rating INTEGER DEFAULT 0",
                                   "is_duplicate INTEGER DEFAULT 0",
                                   "duplicate_of TEXT",
                                   "sync_status TEXT DEFAULT 'pending'",
                                   "created_at TEXT NOT NULL DEFAULT datetime('now')",
                                   "updated_at TEXT NOT NULL DEFAULT datetime('now')",
                                   "color_label TEXT DEFAULT 'none'",
                                   "parent_id TEXT",
                                   "label_id TEXT",
                                   "last_edited_at TEXT",
                                   "current_sequence INTEGER DEFAULT -1",
                                   "original_width INTEGER",
                                   "original_height INTEGER",
                                   "cumulative_crop_x REAL",
                                   "cumulative_crop_y REAL",
                                   "cumulative_crop_width REAL",
                                   "cumulative_crop_height REAL",
                                   "cumulative_crop_rotation REAL DEFAULT 0",
                                   "proxy_generation INTEGER DEFAULT 1",
                                   "baked_transforms TEXT DEFAULT '{}'",
                                   "cached_thumbnail_path TEXT",
                                   "is_reference INTEGER DEFAULT 0",
                                   "baked_fine_rotation REAL NOT NULL DEFAULT 0.0",
                               }));
  EXPECT_EQ(
      columns("custom_labels"),
      (std::vector<std::string>{
          "id TEXT PK", "label_text TEXT NOT NULL", "usage_count INTEGER DEFAULT 0",
          "sync_status TEXT DEFAULT 'pending'", "created_at TEXT NOT NULL DEFAULT datetime('now')",
          "reference_image_path TEXT", "label_group TEXT"}));
  // Built in stored order rather than written out: 3 leading columns, 12 basic settings, 8 colours
  // in each of 3 groups (24), 4 effects and 4 closing columns, 47 together.
  std::vector<std::string> presets = {"id TEXT PK", "name TEXT NOT NULL", "description TEXT"};
  for (const char* c : {"brightness", "contrast", "saturation", "exposure", "highlights", "shadows",
                        "whites", "blacks", "temperature", "tint", "vibrance", "clarity"})
    presets.push_back(std::string(c) + " REAL DEFAULT 0");
  // The group is the outer loop because the table stores hue_red to hue_magenta before
  // saturation_red. With the loops exchanged the names would be the same but the order wrong. The
  // plain saturation column above is separate from the saturation_ group.
  for (const char* group : {"hue", "saturation", "luminance"})
    for (const char* colour :
         {"red", "orange", "yellow", "green", "cyan", "blue", "purple", "magenta"})
      presets.push_back(fmt::format("{}_{} REAL DEFAULT 0", group, colour));
  for (const char* c : {"sharpness", "noise_reduction", "vignette", "grain"})
    presets.push_back(std::string(c) + " REAL DEFAULT 0");
  presets.insert(presets.end(),
                 {"luma_curve_json TEXT", "is_default_for_raw_import INTEGER DEFAULT 0",
                  "created_at TEXT NOT NULL DEFAULT datetime('now')",
                  "updated_at TEXT NOT NULL DEFAULT datetime('now')"});
  // Checks the expected list itself before it is compared, so a slip in the loops is reported as a
  // wrong count and not as a long difference between two lists.
  ASSERT_EQ(presets.size(), 47u);
  EXPECT_EQ(columns("proxy_presets"), presets);
}

void MigrationsTest::expect_v31_indexes() {
  // The sqlite_autoindex entries belong to SQLite, which makes them for a PRIMARY KEY or UNIQUE
  // constraint. They have no CREATE INDEX statement, so they change only with the table's
  // definition.
  EXPECT_EQ(
      indexes("patients"),
      (std::vector<std::string>{"idx_patients_external(external_system, external_id)",
                                "idx_patients_nom(nom, prenom)", "idx_patients_sync(sync_status)",
                                "sqlite_autoindex_patients_1(id)"}));
  EXPECT_EQ(indexes("sessions"),
            (std::vector<std::string>{
                "idx_sessions_date(captured_at)", "idx_sessions_patient(patient_id)",
                "idx_sessions_status(status)", "idx_sessions_sync(sync_status)",
                "sqlite_autoindex_sessions_1(id)"}));
  // Three of these are partial and carry the WHERE mark. idx_photos_label and
  // idx_photos_label_filter cover the same column, and that mark is what tells them apart here.
  EXPECT_EQ(indexes("photos"), (std::vector<std::string>{
                                   "idx_photos_captured_at(captured_at_exif, created_at)",
                                   "idx_photos_color(color_label)",
                                   "idx_photos_cropped(cumulative_crop_width) WHERE",
                                   "idx_photos_date(captured_at_exif)",
                                   "idx_photos_edited(last_edited_at)",
                                   "idx_photos_filename(original_filename)",
                                   "idx_photos_gallery_filter(pick_status, rating, color_label)",
                                   "idx_photos_is_reference(is_reference) WHERE",
                                   "idx_photos_label(label_id)",
                                   "idx_photos_label_filter(label_id) WHERE",
                                   "idx_photos_parent(parent_id)",
                                   "idx_photos_pick(pick_status)",
                                   "idx_photos_rating(rating)",
                                   "idx_photos_session(session_id)",
                                   "idx_photos_session_id(session_id)",
                                   "idx_photos_sha256(sha256_proxy)",
                                   "idx_photos_sync(sync_status)",
                                   "sqlite_autoindex_photos_1(id)",
                               }));
  // The second automatic index comes from label_text being unique. Because of it, step 20 cannot
  // just rename a label when a row with the new name already exists: one of the two rows has to go
  // first, as the v19 upgrade cases show.
  EXPECT_EQ(
      indexes("custom_labels"),
      (std::vector<std::string>{
          "idx_custom_labels_group(label_group)", "idx_custom_labels_usage(usage_count DESC)",
          "sqlite_autoindex_custom_labels_1(id)", "sqlite_autoindex_custom_labels_2(label_text)"}));
  EXPECT_EQ(indexes("proxy_presets"),
            (std::vector<std::string>{"idx_presets_default_raw(is_default_for_raw_import)",
                                      "sqlite_autoindex_proxy_presets_1(id)"}));
  // No automatic index is expected: the integer id is the row id itself and needs none. Dropping a
  // table drops its indexes too, so each step that rebuilds the history has to create these three
  // again. The list would come out shorter if one did not.
  EXPECT_EQ(indexes("photo_adjustments_history"),
            (std::vector<std::string>{"idx_adjustments_history_timestamp(timestamp)",
                                      "idx_edits_history_type(photo_id, edit_type, sequence)",
                                      "idx_photo_edits(photo_id, sequence)"}));
}

// Triggers vanish with the table they are on, just as indexes do, so a step that rebuilds a table
// with triggers must put them back. The two empty lists state that labels and presets have none at
// this version.
void MigrationsTest::expect_v31_triggers() {
  EXPECT_EQ(triggers("patients"),
            (std::vector<std::string>{"trg_patients_sync_insert", "trg_patients_sync_update",
                                      "trg_patients_updated"}));
  EXPECT_EQ(triggers("sessions"),
            (std::vector<std::string>{"trg_sessions_sync_insert", "trg_sessions_updated"}));
  EXPECT_EQ(triggers("photos"),
            (std::vector<std::string>{"trg_photos_sync_insert", "trg_photos_updated"}));
  EXPECT_EQ(triggers("custom_labels"), std::vector<std::string>{});
  EXPECT_EQ(triggers("proxy_presets"), std::vector<std::string>{});
  // Covers the whole catalogue, and so also triggers on tables not asked about above, such as
  // trg_recent_searches_cleanup.
  EXPECT_EQ(
      rows("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
      (std::vector<std::string>{
          "trg_comparisons_updated", "trg_patients_sync_insert", "trg_patients_sync_update",
          "trg_patients_updated", "trg_photos_sync_insert", "trg_photos_updated",
          "trg_recent_searches_cleanup", "trg_sessions_sync_insert", "trg_sessions_updated"}));

  // integrity_check answers with the single row "ok" when it finds nothing. foreign_key_check
  // gives one row per broken reference, whether or not enforcement is switched on, so the count
  // must be 0.
  EXPECT_EQ(rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(value("SELECT COUNT(*) FROM pragma_foreign_key_check"), "0");
}

// Needs a catalogue without rows, since the contents of sync_queue are compared as a whole. The
// parents are inserted before their children because foreign keys are enforced.
void MigrationsTest::expect_first_form_triggers_at_work() {
  // The first-form triggers at work: the queue gets the inserts (photos first), and the touch
  // trigger overwrites even an explicit time because it has no WHEN clause yet.
  ASSERT_TRUE(db().exec("INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'Durand', 'Léa');"
                        "INSERT INTO sessions (id, patient_id) VALUES ('s1', 'p1');"
                        "INSERT INTO photos (id, session_id, rating) VALUES ('f1', 's1', 4);"
                        "INSERT INTO photos (id, session_id, sync_status) "
                        "VALUES ('f2', 's1', 'synced');"
                        "UPDATE photos SET updated_at = '2020-01-01 00:00:00' WHERE id = 'f1';")
                  .ok());
  // Four inserts and one update leave three entries: f2 arrives already marked 'synced' and is not
  // queued, and the update of f1 adds nothing because photos have no trigger that queues updates.
  // The queue's ids differ on each run, so their length of 32 is compared instead of their value.
  EXPECT_EQ(rows("SELECT table_name || ':' || action || ':' || priority || ':' || "
                 "length(id) FROM sync_queue ORDER BY priority DESC, table_name"),
            (std::vector<std::string>{"photos:insert:1:32", "patients:insert:0:32",
                                      "sessions:insert:0:32"}));
  // "4:10" is the rating written above, followed by the number of members in the payload:
  // json_each returns one row for each. A field added to or dropped from the trigger's JSON
  // changes the 10.
  EXPECT_EQ(value("SELECT json_extract(payload_json, '$.rating') || ':' || "
                  "(SELECT COUNT(*) FROM json_each(payload_json)) FROM sync_queue "
                  "WHERE table_name = 'photos'"),
            "4:10");
  EXPECT_NE(value("SELECT updated_at FROM photos WHERE id = 'f1'"), "2020-01-01 00:00:00");
}

TEST_F(MigrationsTest, NewCatalogueStoppedAtV31HasTheSchemaOfThatVersion) {
  migrate_ok(31);
  EXPECT_EQ(version(), 31);
  EXPECT_EQ(rows("SELECT version FROM schema_version ORDER BY version"), versions_up_to(31));
  // The wrapper is needed because an ASSERT inside a helper ends just that helper. With it, a
  // fatal failure in one part stops the test here.
  ASSERT_NO_FATAL_FAILURE(expect_v31_tables());
  ASSERT_NO_FATAL_FAILURE(expect_v31_columns());
  ASSERT_NO_FATAL_FAILURE(expect_v31_indexes());
  ASSERT_NO_FATAL_FAILURE(expect_v31_triggers());
  // Last of the five, as it is the one that writes rows.
  ASSERT_NO_FATAL_FAILURE(expect_first_form_triggers_at_work());

  // Nothing left to run.
  migrate_ok(31);
  // A second run over a catalogue with data must succeed and record nothing new, so the count
  // stays at 31.
  EXPECT_EQ(value("SELECT COUNT(*) FROM schema_version"), "31");
}

// The sqlite3 program, as an outside reader, sees the columns the steps added.
TEST_F(MigrationsTest, Sqlite3ProgramReadsTheMigratedSchema) {
  // Depends on the sqlite3 command being installed where the shell can find it.
  migrate_ok(31);
  // Closing the last connection lets SQLite fold the WAL back into the main file, so the other
  // program meets a catalogue at rest and no lock of ours.
  db_.reset();
  // The single quotes keep the shell from splitting the path. Error output is merged into the same
  // stream, so the messages below show why the program failed.
  const std::string cmd = "sqlite3 '" + path() + "' '.schema photos' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose() waits for the command and returns its exit status. A missing program also gives a
  // non-zero status, and the text collected so far is printed with the failure.
  ASSERT_EQ(::pclose(p), 0) << out;
  // The unquoted name matters. SQLite writes the name in quotes after ALTER TABLE RENAME TO, so
  // this text would no longer match if a step rebuilt photos under another name and renamed it.
  EXPECT_NE(out.find("CREATE TABLE photos ("), std::string::npos) << out;
  EXPECT_NE(out.find("cached_thumbnail_path TEXT"), std::string::npos) << out;
  EXPECT_NE(out.find("baked_fine_rotation REAL NOT NULL DEFAULT 0.0"), std::string::npos) << out;
  EXPECT_NE(out.find("CREATE INDEX idx_photos_is_reference ON photos(is_reference) WHERE "
                     "is_reference = 1"),
            std::string::npos)
      << out;
}

// Both paths are given as stored, before their separators are normalised. An empty relative means
// the path does not lie below the root and has to be left alone.
struct PathCase {
  const char* path;
  const char* root;
  std::optional<std::string> relative;
};

TEST(RelativePaths, StoredPathsAgainstTheRecordedRoot) {
  using namespace catalog::migrations;
  // In the first row the backslashes become slashes, the root's trailing slash is ignored, and
  // "c:/CAT" equals "C:/Cat" without regard to case. The rest is taken from the original text.
  // C:/Catalog2 is refused because the character after the shared "C:/Cat" is no separator. Case
  // is ignored beyond ASCII as well, as ÉTUDES shows.
  const PathCase cases[] = {
      {"c:\\CAT\\patients\\p1\\raw\\a.nef", "C:\\Cat\\", "patients/p1/raw/a.nef"},
      {"/srv/cat/patients/p1/proxy/a.jpg", "/srv/cat", "patients/p1/proxy/a.jpg"},
      {"/srv/cat//patients/a.jpg", "/srv/cat///", "patients/a.jpg"},
      {"\\\\srv\\share\\cat\\patients\\p1\\raw\\b.cr3", "//srv/share/cat", "patients/p1/raw/b.cr3"},
      {"/ÉTUDES/Cat/Patients/é.jpg", "/études/cat", "Patients/é.jpg"},  // case kept, not compared
      {"C:/Cat", "C:/Cat", std::nullopt},                               // the root itself
      {"C:/Cat///", "C:/Cat/", std::nullopt},                           // the root and slashes only
      {"C:/Catalog2/x.jpg", "C:/Cat", std::nullopt},  // sibling sharing the prefix
      {"D:/Cat/x.jpg", "C:/Cat", std::nullopt},
      {"/srv/ca", "/srv/cat", std::nullopt},  // shorter than the root
      {"C:/x.jpg", "C:/", "x.jpg"},           // a drive's root
      // A byte that is no UTF-8 compares as it is, never in another case.
      {"/cat\xC9/x.jpg", "/cat\xC9", "x.jpg"},
      {"/cat\xC9/x.jpg", "/cat\xE9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = normalise_separators(c.path);
    // Both arguments of relative_to_root() are normalised first, as the comparison works on
    // forward slashes. Each path in the table must count as absolute, be it with a drive letter,
    // one leading slash or a share's two.
    EXPECT_TRUE(is_absolute_path(path));
    EXPECT_EQ(relative_to_root(path, normalise_separators(c.root)), c.relative);
  }
  // The empty string and the single letter guard the short end: a test for a drive letter and
  // colon must not read past them.
  for (const char* relative : {"patients\\p1\\proxy\\a.jpg", "a.jpg", "", "x"})
    EXPECT_FALSE(is_absolute_path(normalise_separators(relative))) << relative;
  EXPECT_TRUE(is_absolute_path("?:anything"));  // the drive letter itself is not checked

  // Step 31 logs the root it found in this form, as in root_path détecté = Some("/srv/cat/"), so
  // the upgrade cases rely on the quotes, the escaping and the word None.
  EXPECT_EQ(log::debug_optional(std::string("C:/Cat/")), "Some(\"C:/Cat/\")");
  EXPECT_EQ(log::debug_optional(std::string("a\"b")), "Some(\"a\\\"b\")");
  EXPECT_EQ(log::debug_optional(std::nullopt), "None");
}

// A catalogue built at an older version, given a few rows, then taken to version 31.
struct UpgradeCase {
  const char* name;
  // The steps up to this one run before fill does, so fill must use the tables and columns of that
  // version, not those of 31.
  int built_at;
  // Executed right after kPatientAndSession in the same call, so its photos can refer to session
  // s1.
  const char* fill;
  std::vector<std::pair<const char*, const char*>> expect;  // query, first value
  std::vector<const char*> logs;                            // level and text, as contained
  // Both statements run before the expect queries, so what then_ok writes is visible in them: in
  // the v10 case the added row appears as "10:2:straighten:-".
  const char* then_ok = nullptr;     // must succeed on the migrated catalogue
  const char* then_fails = nullptr;  // must be refused
};

// Put in front of each fill and obstacle. A photo needs a session and a session needs a patient,
// and with foreign keys enforced the parents have to exist first.
const char* kPatientAndSession =
    "INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'Durand', 'Léa');"
    "INSERT INTO sessions (id, patient_id) VALUES ('s1', 'p1');";

// The closing line of step 31 can be counted by hand. In the v1 case, raw_path and proxy_path of
// photo a are converted (2), its thumb_path is already relative (1) and raw_path of b lies outside
// the root (1). NULL and empty paths count nowhere. Label images are converted and counted too,
// but one outside the root is no orphan: the v20 case has /home/u/r.jpg and still reports 0.
const UpgradeCase kUpgradeCases[] = {
    {"v1: paths, original dimensions, defaults",
     1,
     R"sql(
INSERT INTO catalog_meta (key, value) VALUES ('config', '{"root_path":"/srv/cat/","db_path":"/srv/cat/catalog.db"}');
INSERT INTO photos (id, session_id, raw_path, proxy_path, thumb_path, width, height, exif_json) VALUES
('a', 's1', '/srv/cat/patients/p1/raw/a.nef', '/SRV/Cat/patients/p1/proxy/a.jpg', 'patients/p1/thumbs/a.jpg', 300, 200, '{"imageWidth":600,"imageHeight":400}'),
('b', 's1', '/elsewhere/b.jpg', NULL, '', 300, 200, 'not json'),
('c', 's1', NULL, NULL, NULL, 30, 20, NULL);
)sql",
     {{"SELECT raw_path || '|' || proxy_path || '|' || thumb_path FROM photos WHERE id = 'a'",
       "patients/p1/raw/a.nef|patients/p1/proxy/a.jpg|patients/p1/thumbs/a.jpg"},
      {"SELECT raw_path || '|' || thumb_path FROM photos WHERE id = 'b'", "/elsewhere/b.jpg|"},
      {"SELECT group_concat(original_width || 'x' || original_height, ' ') FROM "
       "(SELECT * FROM photos ORDER BY id)",
       "600x400 300x200 30x20"},
      {"SELECT color_label || '|' || current_sequence || '|' || proxy_generation || '|' || "
       "baked_transforms || '|' || is_reference || '|' || baked_fine_rotation || '|' || "
       "cumulative_crop_rotation || '|' || COALESCE(cumulative_crop_width, 'NULL') "
       "FROM photos WHERE id = 'c'",
       "none|-1|1|{}|0|0.0|0.0|NULL"},
      {"SELECT is_demo || '|' || COALESCE(profil_picture, 'NULL') FROM patients", "0|NULL"},
      {"SELECT COUNT(*) FROM sync_queue", "5"},
      {"SELECT COUNT(*) FROM schema_version", "31"}},
     {"INFO Migration v15: 1 photos corrigées avec dimensions EXIF",
      "INFO Migration v31: root_path détecté = Some(\"/srv/cat/\")",
      "WARN Migration v31: photo b a un raw_path hors catalogue (orphelin) : /elsewhere/b.jpg",
      "INFO Migration v31 appliquée: 2 chemins convertis, 1 déjà relatifs, 1 orphelins (hors "
      "catalogue)"}},

    {"v4: labelled photos keep their label through the label table's rebuild",
     4,
     "INSERT INTO custom_labels (id, label_text, usage_count) VALUES ('l1', 'Sourire', 1);"
     "INSERT INTO photos (id, session_id, label_id) VALUES ('a', 's1', 'l1');",
     {{"SELECT label_id FROM photos WHERE id = 'a'", "l1"},
      {"SELECT sync_status FROM custom_labels WHERE id = 'l1'", "deleted"},
      {"PRAGMA foreign_keys", "1"}},
     {"INFO Migration v5 appliquée: support du soft delete pour custom_labels"},
     "UPDATE custom_labels SET sync_status = 'deleted' WHERE id = 'l1'",
     "UPDATE custom_labels SET sync_status = 'gone' WHERE id = 'l1'"},

    {"v10: history keeps its rows without thumbnails, cursor column already there",
     10,
     "ALTER TABLE photos ADD COLUMN current_sequence INTEGER DEFAULT -1;"
     "INSERT INTO photos (id, session_id) VALUES ('a', 's1');"
     "INSERT INTO photo_adjustments_history (id, photo_id, timestamp, parameter_path, "
     "parameter_value, sequence, edit_type, edit_category, thumbnail_blob) VALUES "
     "(5, 'a', 1700000000.5, 'exposure', '0.5', 0, 'adjustment', 'adjustment', x'00ff'),"
     "(9, 'a', 1700000001, NULL, '90', 1, 'rotation', 'transform', NULL);",
     {{"SELECT group_concat(id || ':' || sequence || ':' || edit_type || ':' || "
       "COALESCE(parameter_path, '-'), ' ') FROM (SELECT * FROM photo_adjustments_history "
       "ORDER BY id)",
       "5:0:adjustment:exposure 9:1:rotation:- 10:2:straighten:-"},
      {"SELECT COUNT(*) FROM pragma_table_info('photo_adjustments_history') "
       "WHERE name = 'thumbnail_blob'",
       "0"},
      {"SELECT COUNT(*) FROM pragma_table_info('photos') WHERE name = 'current_sequence'", "1"}},
     {"INFO Migration v11: Colonne current_sequence existait déjà",
      "INFO Migration v11: Colonne thumbnail_blob supprimée de photo_adjustments_history",
      "INFO Migration v11: Vérification OK - colonne current_sequence existe",
      "INFO Migration v11 appliquée: current_sequence ajouté, thumbnail_blob supprimé"},
     "INSERT INTO photo_adjustments_history (photo_id, parameter_value, sequence, edit_type) "
     "VALUES ('a', '{}', 2, 'straighten')",
     "INSERT INTO photo_adjustments_history (photo_id, parameter_value, sequence, edit_type) "
     "VALUES ('a', '{}', 3, 'rotate')"},

    {"v12: the user's preset is carried into the new table, the built-in ones are not",
     12,
     R"sql(
INSERT INTO proxy_presets (id, name, description, brightness, contrast, saturation, exposure, curve_json, is_builtin, created_at, updated_at)
VALUES ('mine', 'Mon preset', 'chaud', 12.5, -3, 4, 0.25, '[{"input":0.0,"output":0.1}]', 0, '2023-05-01 10:00:00', '2023-05-02 11:00:00');
UPDATE proxy_presets SET name = 'Neutre modifié' WHERE id = 'preset_neutral';
)sql",
     {{"SELECT group_concat(id) FROM proxy_presets", "mine"},
      {"SELECT name || '|' || description || '|' || brightness || '|' || contrast || '|' || "
       "saturation || '|' || exposure || '|' || luma_curve_json || '|' || created_at || '|' || "
       "updated_at || '|' || highlights || '|' || is_default_for_raw_import "
       "FROM proxy_presets",
       "Mon preset|chaud|12.5|-3.0|4.0|0.25|[{\"input\":0.0,\"output\":0.1}]|"
       "2023-05-01 10:00:00|2023-05-02 11:00:00|0.0|0"},
      {"SELECT COUNT(*) FROM user_settings", "0"},
      {"SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'proxy_presets_%'", "0"}},
     {"INFO Migration v13 appliquée: Table proxy_presets recréée avec ~40 champs pour "
      "l'éditeur"}},

    {"v13: dimensions and crop columns, history through four rebuilds",
     13,
     "INSERT INTO photos (id, session_id, width, height, exif_json) "
     "VALUES ('a', 's1', 640, 480, '{\"imageWidth\":null,\"imageHeight\":3000}');"
     "INSERT INTO photo_adjustments_history (photo_id, timestamp, parameter_path, "
     "parameter_value, sequence, edit_type, edit_category) VALUES "
     "('a', '2024-01-01 10:00:00', NULL, '{}', 0, 'crop', 'destructive'),"
     "('a', '2024-01-01 10:01:00', 'contrast', '12', 1, 'adjustment', 'adjustment');",
     {{"SELECT original_width || 'x' || original_height || '|' || baked_transforms "
       "FROM photos",
       "640x480|{}"},
      {"SELECT group_concat(id || ':' || timestamp || ':' || edit_type, ' ') FROM "
       "(SELECT * FROM photo_adjustments_history ORDER BY id)",
       "1:2024-01-01 10:00:00:crop 2:2024-01-01 10:01:00:adjustment 3:2024-01-01 "
       "10:02:00:orientation90"}},
     {"INFO Migration v15: 0 photos corrigées avec dimensions EXIF",
      "INFO Migration v16: Colonne cumulative_crop_rotation existait déjà",
      "INFO Migration v28: Colonne baked_fine_rotation ajoutée à photos"},
     "INSERT INTO photo_adjustments_history (photo_id, timestamp, parameter_value, sequence, "
     "edit_type) VALUES ('a', '2024-01-01 10:02:00', '1', 2, 'orientation90')",
     "INSERT INTO photo_adjustments_history (photo_id, parameter_value, edit_type) "
     "VALUES ('a', '1', 'preset')"},  // sequence is NOT NULL again since step 19

    {"v14 without the fine-rotation column: step 16 adds it from the old name",
     14,
     "ALTER TABLE photos DROP COLUMN cumulative_crop_rotation;"
     "ALTER TABLE photos ADD COLUMN crop_rotation REAL;"
     "INSERT INTO photos (id, session_id, crop_rotation) VALUES ('a', 's1', 2.5), "
     "('b', 's1', NULL);",
     {{"SELECT group_concat(cumulative_crop_rotation, ' ') FROM (SELECT * FROM photos "
       "ORDER BY id)",
       "2.5 0.0"}},
     {"INFO Migration v16: Colonne cumulative_crop_rotation ajoutée et données copiées depuis "
      "crop_rotation"}},

    {"v19 with both label names: photos moved to one row before the rename",
     19,
     "INSERT INTO custom_labels (id, label_text, usage_count) VALUES "
     "('old', 'Mordu secteur 3&6', 2), ('new', 'Mordu secteur 2&3', 1), ('x', 'Sourire', 0);"
     "INSERT INTO photos (id, session_id, label_id) VALUES "
     "('a', 's1', 'old'), ('b', 's1', 'old'), ('c', 's1', 'new'), ('d', 's1', 'x');",
     {{"SELECT group_concat(id || '=' || label_text || '/' || usage_count, ' ') FROM "
       "(SELECT * FROM custom_labels ORDER BY id)",
       "new=Mordu secteur 2&3/3 x=Sourire/0"},
      {"SELECT group_concat(label_id, ' ') FROM (SELECT * FROM photos ORDER BY id)",
       "new new new x"}},
     {"INFO Migration v20 appliquée: Renommage libellé + ajout reference_image_path"}},

    {"v19 with both names, the new one in the trash: the live row is kept and renamed",
     19,
     "INSERT INTO custom_labels (id, label_text, usage_count, sync_status) VALUES "
     "('old', 'Mordu secteur 3&6', 2, 'pending'), ('new', 'Mordu secteur 2&3', 0, 'deleted');"
     "INSERT INTO photos (id, session_id, label_id) VALUES ('a', 's1', 'old');",
     {{"SELECT group_concat(id || '=' || label_text || '/' || sync_status, ' ') FROM "
       "custom_labels",
       "old=Mordu secteur 2&3/pending"},
      {"SELECT label_id FROM photos", "old"}},
     {}},

    {"v19 with the old name only: renamed in place",
     19,
     "INSERT INTO custom_labels (id, label_text) VALUES ('old', 'Mordu secteur 3&6');"
     "INSERT INTO photos (id, session_id, label_id) VALUES ('a', 's1', 'old');",
     {{"SELECT id || '=' || label_text FROM custom_labels", "old=Mordu secteur 2&3"},
      {"SELECT label_id FROM photos", "old"}},
     {}},

    {"v20: label images made relative, export tables seeded",
     20,
     R"sql(
INSERT INTO catalog_meta (key, value) VALUES ('config', '{"root_path":"/srv/cat"}');
INSERT INTO custom_labels (id, label_text, reference_image_path) VALUES
('in', 'Dedans', '/srv/cat/refs/r.jpg'), ('out', 'Dehors', '/home/u/r.jpg');
)sql",
     {{"SELECT group_concat(id || '=' || reference_image_path, ' ') FROM "
       "(SELECT * FROM custom_labels ORDER BY id)",
       "in=refs/r.jpg out=/home/u/r.jpg"},
      {"SELECT group_concat(id || ':' || quality || ':' || COALESCE(scale_value, '-') || ':' || "
       "is_enabled || ':' || watermark_type || ':' || naming_template || ':' || "
       "include_metadata, ' ') FROM (SELECT id, COALESCE(quality, '-') AS quality, "
       "scale_value, is_enabled, watermark_type, naming_template, include_metadata "
       "FROM export_recipes ORDER BY sort_order)",
       "recipe_jpeg_web:85:2048:1:none:{{original_name}}:1 "
       "recipe_jpeg_hq:95:-:1:none:{{original_name}}:1 "
       "recipe_original:-:-:1:none:{{original_name}}:1"},
      {"SELECT group_concat(id, ' ') FROM (SELECT id FROM export_templates ORDER BY rowid)",
       "tpl_lab_shade tpl_lab_prosthetic tpl_lab_fitting tpl_lab_general"},
      {"SELECT instr(body_template, char(10)) || ':' || instr(body_template, '\\n') FROM "
       "export_templates WHERE id = 'tpl_lab_shade'",
       "9:0"},
      {"SELECT group_concat(name || '=' || COALESCE(dflt_value, 'NULL'), ' ') FROM "
       "pragma_table_info('cloud_configs') WHERE cid >= 6",
       "is_active=0 created_at=datetime('now') updated_at=datetime('now') account_name=NULL"}},
     {"INFO Migration v26: Colonne account_name ajoutée à cloud_configs",
      "INFO Migration v31 appliquée: 1 chemins convertis, 0 déjà relatifs, 0 orphelins (hors "
      "catalogue)"}},

    {"v30: Windows root, every pass of the path step",
     30,
     R"sql(
INSERT INTO catalog_meta (key, value) VALUES ('config', '{"root_path":"C:\\Cat\\"}');
INSERT INTO photos (id, session_id, raw_path, proxy_path, thumb_path, cached_thumbnail_path) VALUES
('w1', 's1', 'c:\CAT\patients\p1\raw\a.nef', 'patients\p1\proxy\a.jpg', 'C:/Catalog2/x.jpg', 'C:\Users\u\AppData\Local\cache\thumbnails\abc.jpg'),
('w2', 's1', 'C:\Cat', 'C:\Cat\\\', NULL, 'abc.jpg'),
('w3', 's1', NULL, '', NULL, 'thumbs/');
INSERT INTO custom_labels (id, label_text, reference_image_path) VALUES
('lin', 'Dedans', 'C:\Cat\refs\r.jpg'), ('lout', 'Dehors', 'D:\images\r.jpg'), ('lrel', 'Relatif', 'refs\x.jpg');
UPDATE export_recipes SET watermark_image_path = 'C:\Cat\wm\logo.png' WHERE id = 'recipe_jpeg_web';
UPDATE export_recipes SET watermark_image_path = 'E:\logo.png' WHERE id = 'recipe_jpeg_hq';
)sql",
     {{"SELECT raw_path || '|' || proxy_path || '|' || thumb_path || '|' || "
       "cached_thumbnail_path FROM photos WHERE id = 'w1'",
       "patients/p1/raw/a.nef|patients\\p1\\proxy\\a.jpg|C:/Catalog2/x.jpg|abc.jpg"},
      {"SELECT raw_path || '|' || proxy_path || '|' || cached_thumbnail_path FROM photos "
       "WHERE id = 'w2'",
       "C:\\Cat|C:\\Cat\\\\\\|abc.jpg"},
      {"SELECT proxy_path || '|' || cached_thumbnail_path FROM photos WHERE id = 'w3'", "|thumbs/"},
      {"SELECT group_concat(id || '=' || reference_image_path, ' ') FROM "
       "(SELECT * FROM custom_labels ORDER BY id)",
       "lin=refs/r.jpg lout=D:\\images\\r.jpg lrel=refs\\x.jpg"},
      {"SELECT group_concat(id || '=' || watermark_image_path, ' ') FROM (SELECT * FROM "
       "export_recipes WHERE watermark_image_path IS NOT NULL ORDER BY id)",
       "recipe_jpeg_hq=E:\\logo.png recipe_jpeg_web=wm/logo.png"}},
     {"INFO Migration v31: Conversion chemins absolus → relatifs",
      "INFO Migration v31: root_path détecté = Some(\"C:/Cat/\")",
      "WARN Migration v31: photo w1 a un thumb_path hors catalogue (orphelin) : "
      "C:/Catalog2/x.jpg",
      "WARN Migration v31: photo w2 a un raw_path hors catalogue (orphelin) : C:\\Cat",
      "WARN Migration v31: photo w2 a un proxy_path hors catalogue (orphelin) : C:\\Cat\\\\\\",
      "INFO Migration v31 appliquée: 4 chemins convertis, 3 déjà relatifs, 3 orphelins (hors "
      "catalogue)"}},

    {"v30 without a configuration: only cached thumbnails are reduced",
     30,
     "INSERT INTO photos (id, session_id, raw_path, cached_thumbnail_path) VALUES "
     "('a', 's1', 'C:\\Cat\\patients\\a.nef', "
     "'C:\\Users\\u\\AppData\\Local\\cache\\thumbnails\\abc.jpg');",
     {{"SELECT raw_path || '|' || cached_thumbnail_path FROM photos",
       "C:\\Cat\\patients\\a.nef|abc.jpg"},
      {"SELECT MAX(version) FROM schema_version", "31"}},
     {"INFO Migration v31: root_path détecté = None",
      "INFO Migration v31 appliquée: 1 chemins convertis, 0 déjà relatifs, 0 orphelins (hors "
      "catalogue)"}},

    {"v30 with a malformed configuration: as without one, and a warning",
     30,
     "INSERT INTO catalog_meta (key, value) VALUES ('config', '{\"root_path\":');"
     "INSERT INTO photos (id, session_id, raw_path) VALUES ('a', 's1', '/srv/cat/a.nef');",
     {{"SELECT raw_path FROM photos", "/srv/cat/a.nef"}},
     {"WARN Migration v31: Erreur parse config JSON: ",
      "INFO Migration v31: root_path détecté = None"}},
};

// Takes each catalogue from its old version to 31 in two runs with a reopened file between them,
// so the second run has to work out from the file alone where to go on.
TEST_F(MigrationsTest, OlderCataloguesReachV31WithTheirData) {
  for (const auto& c : kUpgradeCases) {
    SCOPED_TRACE(c.name);
    // GoogleTest has already called SetUp() for the test, so the first round discards that empty
    // catalogue. Each case then starts in a new directory and can be built at its own version.
    TearDown();
    SetUp();
    migrate_ok(c.built_at);
    // Stops the test if the old version was not reached, since fill is written for exactly that
    // schema and its errors would hide the real cause.
    ASSERT_EQ(version(), c.built_at);
    auto filled = db().exec(std::string(kPatientAndSession) + c.fill);
    ASSERT_TRUE(filled.ok()) << filled.error();
    // Reopen, as the next start of the application would.
    open();
    migrate_ok(31);
    // Each step must be recorded once, including those that ran before the reopening.
    ASSERT_EQ(rows("SELECT version FROM schema_version ORDER BY version"), versions_up_to(31));
    // Shows that a rebuilt table accepts what its new rules allow. In the v4 case the status
    // 'deleted' is accepted after step 5 has rebuilt the label table.
    if (c.then_ok) {
      auto r = db().exec(c.then_ok);
      EXPECT_TRUE(r.ok()) << r.error();
    }
    // The counterpart: a rule must still refuse what it does not know, such as the status 'gone'
    // or the edit type 'rotate'. Only the refusal is checked, not its message, so the statement
    // should be wrong in one respect alone.
    if (c.then_fails) {
      EXPECT_FALSE(db().exec(c.then_fails).ok());
    }
    for (const auto& [query, expected] : c.expect) EXPECT_EQ(value(query), expected) << query;
    for (const char* line : c.logs) EXPECT_TRUE(logged(line)) << line;
    // A step that rebuilds a table with foreign keys off gets no check from SQLite while it works,
    // so references are verified over the whole catalogue once all steps are done.
    EXPECT_EQ(value("SELECT COUNT(*) FROM pragma_foreign_key_check"), "0");
  }
}

// A step that fails half-way leaves nothing of itself and the version where it was; once the
// obstacle is gone, the next opening runs it cleanly.
TEST_F(MigrationsTest, AFailedStepIsUndoneAndRunsAgainLater) {
  struct FailCase {
    const char* name;
    int built_at;
    const char* obstacle;
    // Searched for within the message, so text the runner puts around SQLite's own does not
    // matter. It also proves that the run stopped at the planned obstacle and not at something
    // else.
    const char* error;
    const char* left_over;  // a query that must give 0 after the failure
    // Takes away the obstacle and nothing more, so the retry runs on the same file with the same
    // rows.
    const char* removal;
  };
  // The leftover queries look at work done before the failure. Step 14 has already added
  // original_width, which must be gone again. Step 5 has switched enforcement off, and 1 - 1 = 0
  // holds only once it is back on. Step 31 has already shortened the raw path of a, which must be
  // absolute again. The blob x'00' stays a blob in its TEXT column, and that is what makes the
  // path unreadable.
  const FailCase cases[] = {
      {"step 14 meets an existing crop column after adding four others", 13,
       "ALTER TABLE photos ADD COLUMN cumulative_crop_width REAL",
       "duplicate column name: cumulative_crop_width",
       "SELECT COUNT(*) FROM pragma_table_info('photos') WHERE name = 'original_width'",
       "ALTER TABLE photos DROP COLUMN cumulative_crop_width"},
      {"step 5, with foreign keys off, meets its work table", 4,
       "CREATE TABLE custom_labels_new (x)", "table custom_labels_new already exists",
       "SELECT 1 - (SELECT foreign_keys FROM pragma_foreign_keys)", "DROP TABLE custom_labels_new"},
      {"step 31 converts the raw paths, then meets a thumbnail path it cannot read", 30,
       "INSERT INTO catalog_meta (key, value) VALUES ('config', '{\"root_path\":\"/srv/cat\"}');"
       "INSERT INTO photos (id, session_id, raw_path, cached_thumbnail_path) VALUES "
       "('a', 's1', '/srv/cat/a.nef', NULL), ('b', 's1', NULL, x'00');",
       "Invalid column type Blob at index: 1, name: cached_thumbnail_path",
       "SELECT COUNT(*) FROM photos WHERE id = 'a' AND raw_path NOT LIKE '/srv/cat/%'",
       "UPDATE photos SET cached_thumbnail_path = NULL WHERE id = 'b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    migrate_ok(c.built_at);
    auto placed = db().exec(std::string(kPatientAndSession) + c.obstacle);
    ASSERT_TRUE(placed.ok()) << placed.error();

    // No stop is given, as the obstacle itself ends the run in the step after built_at.
    auto failed = migrate();
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find(c.error), std::string::npos) << failed.error();
    // Asked on the connection that failed, which would also see changes not yet committed. The old
    // version number therefore means the step was really rolled back, not just left open.
    EXPECT_EQ(version(), c.built_at);
    EXPECT_EQ(value(c.left_over), "0");

    // From here the state comes from the file, with no help from the earlier connection. The same
    // step must fail again, which shows that the first failure did not mark it as done.
    open();
    ASSERT_FALSE(migrate().ok());  // the obstacle still stands
    ASSERT_TRUE(db().exec(c.removal).ok());
    migrate_ok(31);
    // One row per version: neither of the two failed attempts left a record behind, and no step
    // after the obstacle was skipped.
    EXPECT_EQ(rows("SELECT version FROM schema_version ORDER BY version"), versions_up_to(31));
  }
}

}  // namespace
