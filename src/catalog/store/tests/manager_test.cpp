// The catalogue manager on real folders and SQLite files: the record's JSON forms, creation and
// opening, the refusals of creation and opening, ownership, the default folder, statistics and
// the copy.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "wal_checkpointer.h"
#include "zelvio/catalog/schema/migration_runner.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/commands.h"
#include "zelvio/cmd/dispatcher.h"
#include "zelvio/core/hashing/hashing.h"
#include "zelvio/core/test_seams.h"
#include "zelvio/host/builder.h"

namespace zv::catalog {
namespace {

// The text must be valid RFC 3339, because the parse result is unwrapped without a check.
SysTime at(const char* rfc3339) { return parse_rfc3339(rfc3339).value(); }

// Missing parent folders are made first, so a test can name a deep path in one call. The stream is
// a temporary that closes at the end of its statement, so the content has reached the file before
// a later fingerprint or copy reads it.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Equal fingerprints before and after a call show that it left the file's bytes as they were. The
// hash covers the one file named, not a log lying beside it, and the file must exist because the
// result is unwrapped.
std::string fingerprint(const fs::path& p) { return hashing::hash_file_blake3(p).value(); }

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The name is kept as a bare pointer, so it must outlive the object; a string literal does.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string before setenv runs, since the pointer getenv returns
    // may no longer be valid once the variable is changed.
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  // An absent variable and an empty one are put back differently: without a saved value the
  // variable is removed, not set to an empty text.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Gives each test its own temporary folder, application and catalogue state. Tests reach the
// manager in two ways: directly through create(), which leaves the shared state alone, or through
// call(), which runs a command against that state as the application would.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps apart test programs running at once, and the counter keeps apart
    // the tests inside one program: process 4321 uses zv-manager-4321-0, then zv-manager-4321-1.
    static std::atomic<int> n{0};
    dir = fs::temp_directory_path() /
          ("zv-manager-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // A run that was cut short may have left a folder under the same process number, and its
    // catalogue would change what creation finds.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The commands work on the state registered here, which is the same object open_root() and the
    // tests lock, so each side sees what the other did.
    app.manage(state);
  }
  // The open catalogue is taken out of the state first, so that its database is let go before the
  // folder under it is deleted.
  void TearDown() override {
    (void)install_catalog(*state, nullptr);
    fs::remove_all(dir);
  }

  // The catalogue is made but not installed in the state, so catalog_is_open still answers false
  // afterwards. A failure is recorded here and comes back as null, which callers must check before
  // they use the pointer.
  std::shared_ptr<CatalogManager> create(const fs::path& root,
                                         std::optional<std::string> practitioner = {}) {
    CatalogConfig c = new_catalog_config(root);
    c.practitioner_id = std::move(practitioner);
    auto m = CatalogManager::create(c);
    EXPECT_TRUE(m) << m.error();
    return m ? m.value() : nullptr;
  }

  // A catalogue with its checkpoint thread and a table filled a page a row; `wal`, its log.
  std::shared_ptr<CatalogManager> create_for_log(fs::path& wal) {
    auto m = create(dir / "wal");
    // The checkpoint thread is optional in a manager, and the log tests read its counter through
    // this pointer, so a catalogue without it is turned down here.
    if (!m || !m->checkpointer || !m->conn.exec("CREATE TABLE filler (b BLOB)")) {
      ADD_FAILURE() << "no catalogue with its checkpoint thread";
      return nullptr;
    }
    wal = m->config.db_path;
    // += adds to the file name itself, giving catalog.db-wal; the / operator would name a file
    // inside catalog.db.
    wal += "-wal";
    return m;
  }
  // A single INSERT outside a transaction is one commit, however many rows it has. With pages of
  // 4,096 bytes two blobs of 3,000 do not fit on one page, hence a page a row. The counter gives
  // out its first value before testing the limit, so rows must be at least 1.
  static Status fill_pages(CatalogManager& m, int rows) {
    return m.conn.exec(fmt::format(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {}) INSERT "
        "INTO filler SELECT randomblob(3000) FROM k",
        rows));
  }

  // On success value is the command's result, and on refusal it is the error it gave.
  struct Answer {
    bool ok;
    ordered_json value;
  };
  // One call through the command table, as the page makes it.
  Answer call(const std::string& name, const json& args) {
    // The command table is built at the first call and shared by the tests that follow. That works
    // because it holds no catalogue: the application, and with it the state, is passed at each
    // dispatch.
    static const cmd::Dispatcher d = [] {
      cmd::Registry r;
      register_manager_commands(r);
      EXPECT_TRUE(r.errors().empty());
      return cmd::Dispatcher(r);
    }();
    // A promise can be moved but not copied, so it is held by a shared pointer that the reply's
    // lambda can copy. The pointer also keeps the promise alive for as long as the reply exists.
    auto p = std::make_shared<std::promise<Answer>>();
    auto f = p->get_future();
    host::Call c{name, args, host::Reply([p](bool ok, const ordered_json& v) {
                   p->set_value({ok, v});
                 })};
    EXPECT_TRUE(d.dispatch(app, std::move(c)));
    // The answer may come from another thread, so it is awaited through the future; one that takes
    // more than 60 seconds fails the test.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  }
  // An error that is not a plain string is turned into its JSON text, so a comparison with the
  // expected message fails readably instead of throwing.
  std::string call_err(const std::string& name, const json& args) {
    Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << a.value.dump();
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }
  ordered_json call_ok(const std::string& name, const json& args = json::object()) {
    Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }
  // Gives no value when the state has no open catalogue, so comparing the result with a path
  // checks both that one is open and which one. The path is copied out and the lock dropped on
  // return.
  std::optional<fs::path> open_root() {
    auto g = lock_open_catalog(*state);
    if (!g) return std::nullopt;
    return (*g.value())->config.root_path;
  }

  fs::path dir;
  host::Builder builder;
  // Members are initialised in the order they are declared, so builder must stay above the
  // application it makes.
  host::App app = builder.app();
  std::shared_ptr<CatalogState> state = std::make_shared<CatalogState>();
};

// ---- the record ----

TEST(CatalogConfigTest, WrittenFormIsCompactInFieldOrder) {
  CatalogConfig c{"/r",        "/r/catalog.db", "/r/media",
                  "/r/upload", std::nullopt,    at("2025-03-01T09:15:42.1234567Z"),
                  std::nullopt};
  // Fractions of a second are written in groups of three digits: .1234567 becomes .123456700, .5
  // becomes .500, and a whole second has no fraction. Absent optional fields are written as null
  // rather than left out.
  EXPECT_EQ(c.to_json_text().value(),
            R"({"root_path":"/r","db_path":"/r/catalog.db","media_path":"/r/media",)"
            R"("upload_path":"/r/upload","practitioner_id":null,)"
            R"("created_at":"2025-03-01T09:15:42.123456700Z","last_sync_at":null})");
  c.practitioner_id = "dr-7";
  c.created_at = at("2025-03-01T09:15:42Z");
  c.last_sync_at = at("2025-03-02T10:00:00.5Z");
  EXPECT_EQ(c.to_json_text().value(),
            R"({"root_path":"/r","db_path":"/r/catalog.db","media_path":"/r/media",)"
            R"("upload_path":"/r/upload","practitioner_id":"dr-7",)"
            R"("created_at":"2025-03-01T09:15:42Z","last_sync_at":"2025-03-02T10:00:00.500Z"})");
  // The byte 0xFF cannot occur in UTF-8, so the path has no JSON form. The conversion reports an
  // error instead of writing an altered path, and the failed creation further down relies on this.
  c.root_path = "/r\xff";
  EXPECT_FALSE(c.to_json_text());
}

TEST(CatalogConfigTest, ReadForm) {
  // The keys stand in another order than the written form, which shows that reading goes by name.
  // The braces are left out so that each case can add its own fields.
  const std::string paths =
      R"("upload_path":"/r/upload","media_path":"/r/media","db_path":"/r/catalog.db","root_path":"/r")";
  struct Case {
    std::string text;
    bool readable;
  };
  // The two readable cases show that an unknown field is passed over, an offset other than Z is
  // accepted, and null counts as absent. An optional field may be missing, but when present with
  // the wrong type or an unreadable time it makes the whole record unreadable.
  const Case cases[] = {
      {"{" + paths + R"(,"created_at":"2025-03-01T09:15:42Z","extra":1})", true},
      {"{" + paths + R"(,"created_at":"2025-03-01T09:15:42+01:00","practitioner_id":null})", true},
      {"{" + paths + "}", false},                                     // no time
      {"{" + paths + R"(,"created_at":"2025-03-01 09:15"})", false},  // not RFC 3339
      {"{" + paths + R"(,"created_at":"2025-03-01T09:15:42Z","practitioner_id":7})", false},
      {R"({"root_path":"/r","created_at":"2025-03-01T09:15:42Z"})", false},  // paths missing
      {"{" + paths + R"(,"created_at":"2025-03-01T09:15:42Z","last_sync_at":"hier"})", false},
  };
  for (const Case& c : cases) {
    auto r = CatalogConfig::from_json_text(c.text);
    EXPECT_EQ(bool(r), c.readable) << c.text;
  }
  auto r = CatalogConfig::from_json_text("{" + paths + R"(,"created_at":"2025-03-01T09:15:42Z"})");
  EXPECT_EQ(r->root_path, "/r");
  EXPECT_EQ(r->upload_path, "/r/upload");
  EXPECT_FALSE(r->practitioner_id);
  EXPECT_FALSE(r->last_sync_at);
  EXPECT_EQ(r->created_at, at("2025-03-01T09:15:42Z"));
}

// SQLite's WAL mode needs memory shared between the processes using the file, which a network file
// system does not give, so those get the DELETE journal. The signed form of 0xFF534D42 is negative
// and widens to 0xFFFFFFFFFF534D42 in 64 bits; both forms must lead to the same mode.
TEST(CatalogManagerRules, JournalModeByFileSystem) {
  EXPECT_STREQ(journal_mode_for_fs_magic(0xFF534D42), "DELETE");  // CIFS
  EXPECT_STREQ(journal_mode_for_fs_magic(0xFE534D42), "DELETE");  // SMB2
  EXPECT_STREQ(journal_mode_for_fs_magic(0x517B), "DELETE");      // SMB
  EXPECT_STREQ(journal_mode_for_fs_magic(0x6969), "DELETE");      // NFS
  // As statfs gives it where f_type is a signed 32-bit word.
  EXPECT_STREQ(journal_mode_for_fs_magic(std::int32_t(0xFF534D42)), "DELETE");
  EXPECT_STREQ(journal_mode_for_fs_magic(0xEF53), "WAL");      // ext4
  EXPECT_STREQ(journal_mode_for_fs_magic(0x01021994), "WAL");  // tmpfs
}

// ---- creation and opening ----

TEST_F(ManagerTest, CreateThenOpenRoundTrip) {
  // Two missing levels, one with a space in its name: creation has to make the parent folders as
  // well.
  const fs::path root = dir / "deux niveaux" / "cat";
  auto m = create(root, "dr-1");
  ASSERT_TRUE(m);
  for (const char* sub : {"media", "upload"}) EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
  EXPECT_EQ(schema_version(m->conn).value(), kLatestSchemaVersion);
  EXPECT_TRUE(has_core_tables(*m));
  // This expects the temporary folder to be on a local file system, since a network one is given
  // the DELETE journal.
  EXPECT_EQ(m->conn.pragma_get("journal_mode")->v, sql::Value("wal").v);
  // SQLite holds this setting per connection and not in the file, so the manager has to turn it on
  // for each connection it opens.
  EXPECT_EQ(m->conn.pragma_get("foreign_keys")->v, sql::Value(1).v);
  EXPECT_EQ(m->conn
                .query_value<std::int64_t>(
                    "SELECT COUNT(*) FROM tags WHERE is_system = 1 AND sync_status = 'synced'")
                .value(),
            47);
  // The join counts the tags that hang under a parent whose code, followed by a dot, begins their
  // own. A child tied to the wrong parent would drop out of the 13.
  EXPECT_EQ(m->conn
                .query_value<std::int64_t>(
                    "SELECT COUNT(*) FROM tags c JOIN tags p ON c.parent_id = p.id "
                    "WHERE c.code LIKE p.code || '.%'")
                .value(),
            13);
  EXPECT_EQ(m->conn
                .query_value<std::int64_t>(
                    "SELECT COUNT(*) FROM custom_labels WHERE is_predefined = 1 AND "
                    "reference_image_path LIKE 'reference_images/proxy/%.jpg'")
                .value(),
            12);
  // The count itself is not compared: the query fails if the table is missing, and the next one
  // fails if photos has no composition_sources column.
  EXPECT_TRUE(m->conn.query_value<std::int64_t>("SELECT COUNT(*) FROM export_settings"));
  EXPECT_TRUE(m->conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM photos WHERE composition_sources IS NULL"));
  // The record inside the database must be the same text, byte for byte, as the manager's own
  // configuration gives.
  const std::string stored =
      m->conn.query_value<std::string>("SELECT value FROM catalog_meta WHERE key = 'config'")
          .value();
  EXPECT_EQ(stored, m->config.to_json_text().value());
  m.reset();

  // Reads the record from the folder alone, with no manager open on it.
  auto read = read_catalog_config(root);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->root_path, root);
  EXPECT_EQ(read->practitioner_id, "dr-1");
  EXPECT_FALSE(read->last_sync_at);

  // Opening re-creates a deleted upload folder but not the media folder, keeps its own record
  // (no practitioner), and leaves the stored owner in place.
  fs::remove_all(root / "upload");
  fs::remove_all(root / "media");
  auto opened = CatalogManager::open(new_catalog_config(root));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(fs::is_directory(root / "upload"));
  EXPECT_FALSE(fs::exists(root / "media"));
  // The manager's configuration is the one passed to open, which names no practitioner, while
  // catalog_owner reads the record stored in the database. The two may therefore differ.
  EXPECT_FALSE((*opened)->config.practitioner_id);
  EXPECT_EQ(catalog_owner(root), "dr-1");
  EXPECT_EQ((*opened)->conn.query_value<std::int64_t>("SELECT COUNT(*) FROM tags").value(), 47);
  EXPECT_EQ(
      (*opened)->conn.query_value<std::int64_t>("SELECT COUNT(*) FROM shooting_scenarios").value(),
      4);
}

TEST_F(ManagerTest, OpeningTwiceKeepsRowsAndReseedsNothing) {
  const fs::path root = dir / "cat";
  auto m = create(root);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->conn.execute("INSERT INTO export_settings (id, value) VALUES ('k', 'v')"));
  // One built-in tag fewer serves as a marker: 47 less 1 leaves 46, and a seed run again at
  // opening would bring back the 47th.
  ASSERT_TRUE(m->conn.execute("DELETE FROM tags WHERE code = 'arch.both'"));
  // The update times are joined into one text, so that a single comparison covers the labels
  // together.
  const std::string labels_before =
      m->conn.query_value<std::string>("SELECT group_concat(updated_at) FROM custom_labels")
          .value();
  m.reset();
  // The second round opens what the first one left, which catches a step that works once but not
  // on its own result.
  for (int i = 0; i < 2; ++i) {
    auto o = CatalogManager::open(new_catalog_config(root));
    ASSERT_TRUE(o) << o.error();
    auto& db = (*o)->conn;
    EXPECT_EQ(db.query_value<std::string>("SELECT value FROM export_settings").value(), "v");
    // The tag catalogue is laid down at creation only.
    EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM tags").value(), 46);
    EXPECT_EQ(
        db.query_value<std::string>("SELECT group_concat(updated_at) FROM custom_labels").value(),
        labels_before);
    EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = "
                                           "'trigger' AND name LIKE 'trg_export_settings_%'")
                  .value(),
              2);
  }
}

// The queue's triggers hold under an upsert (a pulled row's form), in a catalogue made now and
// in one whose triggers are in the older form, mended at its opening.
// Large commits that fill the log leave its copy into the file to the manager's own thread:
// with that thread done after each one, the writer starts the log over and it never grows past
// one commit; small ones copy it themselves; every row is in the file once it is closed.
TEST_F(ManagerTest, TheLogIsCopiedBackByTheManagersThread) {
  fs::path wal;
  auto m = create_for_log(wal);
  ASSERT_TRUE(m);
  // Looks every 10 ms, up to 500 times, so it gives up after about five seconds. The counter is
  // read once more at the end, to count a pass that finished during the last pause.
  auto passes_reach = [&](std::uint64_t n) {
    for (int i = 0; i < 500 && m->checkpointer->passes() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return m->checkpointer->passes() >= n;
  };
  // Passes are counted from here, since the thread may already have made some while the catalogue
  // was created.
  const std::uint64_t start = m->checkpointer->passes();
  constexpr int kCommits = 8, kRows = 1200;  // a row a page: past the threshold each time
  std::uintmax_t largest = 0;
  for (int t = 1; t <= kCommits; ++t) {
    ASSERT_TRUE(fill_pages(*m, kRows));
    // Waiting before the next commit is what makes the small log possible: SQLite can start the
    // log over only when its frames have been copied into the database.
    ASSERT_TRUE(passes_reach(start + std::uint64_t(t))) << "commit " << t;
    largest = std::max(largest, fs::file_size(wal));
  }
  // A frame is a 4,096-byte page and a 24-byte header, 4,120 bytes in all. The limit is 2,400
  // frames, or 9,888,000 bytes, about twice one commit; eight commits laid end to end would need
  // some 39.5 million bytes.
  EXPECT_LT(largest, std::uintmax_t(2 * kRows) * 4120) << "the log grew over the commits";
  // Small commits are copied back by the writer at once, as SQLite does: the thread is never
  // asked and the log starts over past the threshold (4,000 pages in all here).
  const std::uint64_t after_large = m->checkpointer->passes();
  // Without the writer's own copying, 4,000 more pages would take about 16.5 million bytes of log,
  // well over the 9,888,000 that the large commits were held under. The last comparison would then
  // fail.
  std::uintmax_t small_largest = 0;
  for (int t = 0; t < 40; ++t) {
    ASSERT_TRUE(fill_pages(*m, 100));
    small_largest = std::max(small_largest, fs::file_size(wal));
  }
  EXPECT_EQ(m->checkpointer->passes(), after_large);
  // The file keeps its size when the log starts over: it never grows past the large commits'.
  EXPECT_LE(small_largest, largest);
  // The path is copied out first, because the configuration goes away with the manager.
  const fs::path db = m->config.db_path;
  m.reset();
  // Opened as a bare database rather than through the manager, so no opening step can touch the
  // rows before they are counted.
  auto plain = sql::Db::open(db.string(), kCatalogOpenFlags);
  ASSERT_TRUE(plain);
  // 8 × 1,200 + 40 × 100 = 13,600 rows. A failed query gives -1, which shows up as a wrong count.
  EXPECT_EQ(plain->query_value<std::int64_t>("SELECT COUNT(*) FROM filler").value_or(-1),
            kCommits * kRows + 40 * 100);
}

// Large commits back to back, as a first sync's pages come: the thread never finds the whole
// log copied before the next one starts, so only the writer's own copy past kWriterCatchesUp
// frames bounds it, to that and the commit that crosses it.
TEST_F(ManagerTest, BackToBackLargeCommitsKeepTheLogBounded) {
  fs::path wal;
  auto m = create_for_log(wal);
  ASSERT_TRUE(m);
  auto page = m->conn.query_value<std::int64_t>("PRAGMA page_size");
  ASSERT_TRUE(page);
  // The page size is read from the database instead of assumed. 24 bytes is the header SQLite puts
  // before each page in the log.
  const std::uintmax_t frame = std::uintmax_t(*page) + 24;
  constexpr int kCommits = 10, kRows = 1200;  // a row a page
  std::uintmax_t largest = 0;
  // There is no wait between commits here, unlike in the test above, so the checkpoint thread has
  // to compete with the next write.
  for (int t = 0; t < kCommits; ++t) {
    ASSERT_TRUE(fill_pages(*m, kRows));
    // The log's file is reused from its start, never shortened: its size is the most it held.
    largest = std::max(largest, fs::file_size(wal));
  }
  // The commit that crosses the limit is written whole before the writer copies, hence its 1,200
  // rows on top. The further 100 leave room for pages a commit writes besides those of its rows.
  const std::uintmax_t bound = std::uintmax_t(WalCheckpointer::kWriterCatchesUp + kRows + 100);
  // The log file also has a 32-byte header, which the whole-number division drops: 32 + n × 4,120
  // bytes gives n frames.
  EXPECT_LE(largest / frame, bound) << "frames in the log at its largest";
  m.reset();
}

// In SQLite the conflict rule of the statement that fires a trigger overrides the one written
// inside the trigger. A trigger that counts on its own OR REPLACE can therefore stop on a
// duplicate when an upsert fires it, so the tests go through a real upsert and not a plain UPDATE.
TEST_F(ManagerTest, SyncQueueTriggersHoldUnderAnUpsert) {
  const fs::path root = dir / "cat";
  auto m = create(root);
  ASSERT_TRUE(m);
  auto upsert_twice = [](sql::Db& db) {
    ASSERT_TRUE(db.execute("INSERT INTO patients (id, nom, prenom) VALUES ('p', 'A', 'B')"));
    for (const char* nom : {"C", "D"}) {
      SCOPED_TRACE(nom);
      // The row is set back to 'synced' so that the upsert moves it to 'pending', the change on
      // which the older trigger below fires.
      ASSERT_TRUE(db.execute("UPDATE patients SET sync_status = 'synced' WHERE id = 'p'"));
      // The id 'p' is already there, so the INSERT turns into its DO UPDATE branch and the update
      // trigger runs.
      auto r = db.execute(
          "INSERT INTO patients (id, nom, prenom, sync_status) VALUES ('p', ?1, 'B', 'pending') "
          "ON CONFLICT(id) DO UPDATE SET nom = excluded.nom, sync_status = excluded.sync_status",
          {std::string(nom)});
      ASSERT_TRUE(r) << r.error();
      // Joining the queued names checks their number and content at once. After the second round
      // the result must be D; an entry left from the first would make it C,D.
      EXPECT_EQ(db.query_value<std::string>(
                      "SELECT group_concat(json_extract(payload_json, '$.nom')) FROM sync_queue "
                      "WHERE table_name = 'patients' AND record_id = 'p' AND action = 'update'")
                    .value(),
                nom);
    }
    // The patients go first, so that whatever their deletion puts in the queue is cleared by the
    // next statement. The lambda can then run again on the same database.
    ASSERT_TRUE(db.execute("DELETE FROM patients"));
    ASSERT_TRUE(db.execute("DELETE FROM sync_queue"));
  };
  // Entries queued one after the other have keys in that order (32 lower-case hexadecimal
  // characters each), so that they lie together in the key's index.
  auto keys_follow_time = [](sql::Db& db) {
    // The rows come in as 'synced', so the queue entries counted below stem from the twelve
    // updates that follow.
    ASSERT_TRUE(db.exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 12) INSERT "
        "INTO patients (id, nom, prenom, sync_status) SELECT 'k' || i, 'N', 'P', 'synced' FROM k"));
    for (int i = 1; i <= 12; ++i) {
      ASSERT_TRUE(db.execute("UPDATE patients SET sync_status = 'pending' WHERE id = ?1",
                             {"k" + std::to_string(i)}));
      // The pause sets the entries at least 2 ms apart, so key order is asked for only between
      // clearly different times.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Sorted by rowid, that is by order of insertion. Sorting by id would make the check for
    // ascending keys pass whatever the keys were.
    auto keys = db.query_all("SELECT id FROM sync_queue ORDER BY rowid", {},
                             [](const sql::Row& r) { return r.get<std::string>(0); });
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 12u);
    for (const auto& k : *keys)
      EXPECT_TRUE(k.size() == 32 && k.find_first_not_of("0123456789abcdef") == std::string::npos)
          << k;
    EXPECT_TRUE(std::is_sorted(keys->begin(), keys->end()));
    ASSERT_TRUE(db.execute("DELETE FROM patients"));
    ASSERT_TRUE(db.execute("DELETE FROM sync_queue"));
  };
  upsert_twice(m->conn);
  keys_follow_time(m->conn);
  // The first form, as older catalogues hold it.
  ASSERT_TRUE(m->conn.exec(
      "DROP TRIGGER trg_patients_sync_update; CREATE TRIGGER trg_patients_sync_update AFTER "
      "UPDATE ON patients WHEN NEW.sync_status = 'pending' AND OLD.sync_status = 'synced' BEGIN "
      "INSERT OR REPLACE INTO sync_queue (id, table_name, record_id, action, payload_json) "
      "VALUES (lower(hex(randomblob(16))), 'patients', NEW.id, 'update', json_object('id', "
      "NEW.id, 'nom', NEW.nom)); END;"));
  m.reset();
  auto o = CatalogManager::open(new_catalog_config(root));
  ASSERT_TRUE(o) << o.error();
  // No trigger may still hold the older text, which shows that opening replaced it instead of
  // adding a second one beside it.
  EXPECT_EQ((*o)->conn
                .query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE "
                                           "'%OR REPLACE INTO sync_queue%'")
                .value(),
            0);
  EXPECT_EQ((*o)->conn
                .query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = "
                                           "'trigger' AND name LIKE 'trg_%_sync_%'")
                .value(),
            4);
  // The same two checks as on the new catalogue, now on the mended triggers: their behaviour is
  // tested and not just their text.
  upsert_twice((*o)->conn);
  keys_follow_time((*o)->conn);
}

// An earlier version's count of changes to the patients alike fired on every write of a
// patient: the opening takes its triggers and its table away, and the patients stay writable.
TEST_F(ManagerTest, OpeningDropsTheFormerCountOfPatientsAlike) {
  const fs::path root = dir / "cat";
  auto m = create(root);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->conn.exec(
      "CREATE TABLE sync_duplicate_groups (id INTEGER PRIMARY KEY CHECK (id = 1), changes "
      "INTEGER NOT NULL DEFAULT 0, counted_at INTEGER, group_count INTEGER);"
      "INSERT INTO sync_duplicate_groups (id) VALUES (1);"
      "CREATE TRIGGER trg_patients_duplicates_added AFTER INSERT ON patients BEGIN UPDATE "
      "sync_duplicate_groups SET changes = changes + 1; END;"
      "CREATE TRIGGER trg_patients_duplicates_removed AFTER DELETE ON patients BEGIN UPDATE "
      "sync_duplicate_groups SET changes = changes + 1; END;"
      "CREATE TRIGGER trg_patients_duplicates_changed AFTER UPDATE OF nom, prenom, "
      "date_naissance ON patients BEGIN UPDATE sync_duplicate_groups SET changes = changes + 1; "
      "END;"));
  m.reset();
  auto o = CatalogManager::open(new_catalog_config(root));
  ASSERT_TRUE(o) << o.error();
  sql::Db& db = (*o)->conn;
  EXPECT_EQ(db.query_value<std::int64_t>(
                  "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'trg_patients_duplicates_%' "
                  "OR name = 'sync_duplicate_groups'")
                .value(),
            0);
  // One insertion, one change of name and one deletion, the three events the dropped triggers
  // listened to. A trigger left behind would write to the missing table and make its statement
  // fail.
  ASSERT_TRUE(db.exec(
      "INSERT INTO patients (id, nom, prenom) VALUES ('p', 'A', 'B');"
      "UPDATE patients SET nom = 'C' WHERE id = 'p'; DELETE FROM patients WHERE id = 'p';"));
}

// Each refused folder is looked at again afterwards: catalog.db is unchanged or still absent, and
// neither a log nor an upload folder has appeared. Opening must therefore recognise a catalogue
// before it switches the journal or makes folders.
TEST_F(ManagerTest, OpeningRefusesWhatIsNoCatalogueAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;  // empty: any error
  };
  // To SQLite an empty file is a valid database with no tables, so it gets the same message as a
  // foreign database. The 8,192 letters fail on the file header instead and bring SQLite's own
  // message.
  const Case cases[] = {
      {"no catalog.db", [](const fs::path&) {}, sql::kNoRows},
      {"foreign database",
       [](const fs::path& db) {
         auto c = sql::Db::open(db.string()).value();
         ASSERT_TRUE(c.exec("CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('x');"));
       },
       "ce fichier catalog.db n'est pas un catalogue Zelvio (il n'a pas été modifié)"},
      {"empty file", [](const fs::path& db) { write_file(db, ""); },
       "ce fichier catalog.db n'est pas un catalogue Zelvio (il n'a pas été modifié)"},
      {"not a database", [](const fs::path& db) { write_file(db, std::string(8192, 'z')); },
       "file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir / c.name;
    fs::create_directories(root);
    c.make(root / "catalog.db");
    const bool had_file = fs::exists(root / "catalog.db");
    // The fingerprint is taken after make has returned and its connection is closed, so what is
    // compared later is the work of open alone.
    const std::string before = had_file ? fingerprint(root / "catalog.db") : "";
    auto o = CatalogManager::open(new_catalog_config(root));
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error(), c.error);
    EXPECT_EQ(fs::exists(root / "catalog.db"), had_file);
    if (had_file) {
      EXPECT_EQ(fingerprint(root / "catalog.db"), before);
    }
    EXPECT_FALSE(fs::exists(root / "catalog.db-wal"));
    EXPECT_FALSE(fs::exists(root / "upload"));
  }
}

// has_core_tables is a question the caller may ask, not a condition of opening. Opening does not
// re-create the dropped tags table either.
TEST_F(ManagerTest, OpeningAcceptsACatalogueByItsConfigRowAlone) {
  const fs::path root = dir / "cat";
  auto m = create(root);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->conn.exec("DROP TABLE photo_tags; DROP TABLE tags;"));
  m.reset();
  auto o = CatalogManager::open(new_catalog_config(root));
  ASSERT_TRUE(o) << o.error();
  EXPECT_FALSE(has_core_tables(**o));
}

TEST_F(ManagerTest, FailedCreationRemovesTheDatabaseItMade) {
  // A folder name that is not UTF-8 cannot be written into the record: the last step fails.
  const fs::path root = dir / "cat\xff";
  // Called directly and not through the fixture's create(), which would record the expected
  // failure as a test failure.
  auto m = CatalogManager::create(new_catalog_config(root));
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().find("UTF-8"), std::string::npos) << m.error();
  for (const char* f : {"catalog.db", "catalog.db-wal", "catalog.db-shm", "catalog.db-journal"})
    EXPECT_FALSE(fs::exists(root / f)) << f;
  // The clean-up covers the database and the files SQLite puts beside it; the folders made along
  // the way stay.
  EXPECT_TRUE(fs::is_directory(root / "media"));

  // A catalog.db that was there before the call is not the call's to remove.
  const fs::path other = dir / "autre\xff";
  write_file(other / "catalog.db", "");
  ASSERT_FALSE(CatalogManager::create(new_catalog_config(other)));
  EXPECT_TRUE(fs::exists(other / "catalog.db"));
}

TEST_F(ManagerTest, CreationFailsWhenTheTagSeedFails) {
  // A user tag holding a built-in code makes the seed stop on the UNIQUE constraint.
  const fs::path root = dir / "cat";
  fs::create_directories(root);
  {
    // The inner block closes this connection before creation opens the same file.
    auto db = sql::Db::open((root / "catalog.db").string()).value();
    // The migrations make the tables without filling in the built-in tags, which is why the
    // insertion of arch.upper below succeeds.
    ASSERT_TRUE(run_migrations(db, MigrationOptions{root, std::nullopt}));
    ASSERT_TRUE(
        db.execute("INSERT INTO tags (id, category, code, label_fr) VALUES "
                   "('t1', 'arch', 'arch.upper', 'Haut')"));
  }
  auto m = CatalogManager::create(new_catalog_config(root));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "UNIQUE constraint failed: tags.code");
  EXPECT_TRUE(fs::exists(root / "catalog.db"));  // not made by this call
}

TEST_F(ManagerTest, FolderNamesAreNeverReadAsUriOptions) {
  // Relative to the working folder, "file:...?mode=memory" would be an in-memory database.
  const fs::path cwd = fs::current_path();
  // The working folder belongs to the whole process. It is put back before the first ASSERT, which
  // could otherwise leave the test early and let the change spill into later ones.
  fs::current_path(dir);
  const fs::path root = "file:cat?mode=memory";
  auto m = CatalogManager::create(new_catalog_config(root));
  const bool made = fs::exists(dir / root / "catalog.db");
  fs::current_path(cwd);
  ASSERT_TRUE(m) << m.error();
  // An in-memory database would leave no file, so finding catalog.db on disk proves that the name
  // was taken as a plain path.
  EXPECT_TRUE(made);
  EXPECT_TRUE(read_catalog_config(dir / root));
}

// ---- the commands of creation and ownership ----

TEST_F(ManagerTest, CreationChecksTheFolderOwner) {
  const fs::path mine = dir / "mine", nobody = dir / "nobody";
  ASSERT_TRUE(create(mine, "dr-1"));
  ASSERT_TRUE(create(nobody));
  const std::string kAlready =
      "Ce dossier contient déjà un catalogue Zelvio. Choisissez un autre emplacement pour ne pas "
      "écraser des données existantes.";
  const std::string kYours =
      "Ce dossier contient déjà VOTRE catalogue. Ouvrez-le au lieu d'en créer un nouveau.";
  const std::string kOther =
      "Ce dossier contient déjà le catalogue d'un autre praticien. Choisissez un autre "
      "emplacement — créer ici donnerait accès à ses patients.";
  const std::string unreadable = (dir / "unreadable").string();
  write_file(dir / "unreadable" / "catalog.db", "pas une base");
  struct Case {
    json params;
    std::string error;
  };
  // A catalogue with no owner, or one that cannot be read, gets the general refusal whoever asks.
  // With an owner, the same id is told to open it, and a different or missing id is told it
  // belongs to someone else. The last case passes the parameters as an array, by position: path,
  // then practitioner.
  const Case cases[] = {
      {{{"path", nobody.string()}, {"practitioner_id", "dr-1"}}, kAlready},
      {{{"path", unreadable}}, kAlready},
      {{{"path", mine.string()}, {"practitioner_id", "dr-1"}}, kYours},
      {{{"path", mine.string()}, {"practitioner_id", "dr-2"}}, kOther},
      {{{"path", mine.string()}}, kOther},
      {json::array({mine.string(), "dr-1"}), kYours},
  };
  for (const Case& c : cases) {
    // The folder is the first element in the array form and the path field in the object form.
    const fs::path db =
        fs::path((c.params.is_array() ? c.params[0] : c.params["path"]).get<std::string>()) /
        "catalog.db";
    const std::string before = fingerprint(db);
    EXPECT_EQ(call_err("catalog_create", {{"params", c.params}}), c.error) << c.params.dump();
    EXPECT_EQ(fingerprint(db), before);
  }
  // None of the refusals opened anything, and the two catalogues made at the top were not
  // installed in the state.
  EXPECT_EQ(call_ok("catalog_is_open"), false);
  EXPECT_EQ(call_err("catalog_create", {{"params", {{"practitioner_id", "x"}}}}),
            "invalid args `params` for command `catalog_create`: missing field `path`");

  const fs::path fresh = dir / "neuf";
  EXPECT_EQ(call_ok("catalog_create", {{"params", {{"path", fresh.string()}}}}),
            (fresh / "catalog.db").string());
  // A successful catalog_create also opens what it made; no separate catalog_open is needed.
  EXPECT_EQ(open_root(), fresh);
  EXPECT_EQ(call_ok("catalog_is_open"), true);
}

TEST_F(ManagerTest, OpenCommandKeepsTheOpenCatalogueOnFailure) {
  const fs::path a = dir / "a";
  ASSERT_TRUE(create(a));
  EXPECT_EQ(call_ok("catalog_open", {{"path", a.string()}}), true);
  // The folder does not exist, and a failed opening must not make it. The new catalogue has to
  // open fully before it takes the place of the current one, so a stays open.
  EXPECT_EQ(call_err("catalog_open", {{"path", (dir / "vide").string()}}),
            "Erreur ouverture catalogue: Query returned no rows");
  EXPECT_FALSE(fs::exists(dir / "vide"));
  EXPECT_EQ(open_root(), a);
}

TEST_F(ManagerTest, ClaimingTheOwner) {
  const fs::path root = dir / "cat";
  ASSERT_TRUE(create(root));
  EXPECT_EQ(call_ok("catalog_owner", {{"path", root.string()}}), nullptr);
  // The id is trimmed before it is judged, the no-break space U+00A0 included, so one made of
  // blanks counts as no practitioner. For the same reason " dr-1 " below is stored as dr-1.
  EXPECT_EQ(
      call_err("catalog_claim_owner", {{"path", root.string()}, {"practitionerId", " \t\u00a0"}}),
      "Aucun praticien connecté.");
  EXPECT_EQ(call_ok("catalog_claim_owner", {{"path", root.string()}, {"practitionerId", " dr-1 "}}),
            nullptr);
  EXPECT_EQ(call_ok("catalog_owner", {{"path", root.string()}}), "dr-1");
  const std::string stored = fingerprint(root / "catalog.db");
  // A claim by the present owner succeeds without touching the file, so it can be repeated freely;
  // a claim by someone else is refused and names the owner.
  EXPECT_TRUE(claim_catalog_owner(root, "dr-1"));
  EXPECT_EQ(fingerprint(root / "catalog.db"), stored);  // nothing written
  EXPECT_EQ(call_err("catalog_claim_owner", {{"path", root.string()}, {"practitionerId", "dr-2"}}),
            "catalogue déjà rattaché au praticien dr-1");
  EXPECT_EQ(call_err("catalog_claim_owner",
                     {{"path", (dir / "rien").string()}, {"practitionerId", "dr-2"}}),
            "catalogue illisible");
  // Asking for the owner of a folder without a catalogue gives null, while claiming it is an
  // error.
  EXPECT_EQ(call_ok("catalog_owner", {{"path", (dir / "rien").string()}}), nullptr);
  // The rest of the record is written back as it was read.
  auto c = read_catalog_config(root);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->root_path, root);
}

TEST_F(ManagerTest, DefaultFolderAndProposedFolders) {
  const fs::path home = dir / "home";
  ScopedEnv h("HOME", home.string());
  // Both variables point into the test's folder, so the tester's own desktop settings cannot move
  // the pictures folder.
  ScopedEnv x("XDG_CONFIG_HOME", (home / ".config").string());
  const fs::path d = home / "Pictures" / "Zelvio";
  EXPECT_EQ(default_catalog_dir().value(), d);
  EXPECT_EQ(call_ok("catalog_check"),
            ordered_json({{"exists", false}, {"path", d.string()}, {"isValid", false}}));
  // While the default folder is free it is proposed as it stands, and the label plays no part.
  EXPECT_EQ(call_ok("catalog_get_default_path", {{"label", "Cabinet Nord"}}), d.string());

  // A catalog.db without a readable record exists but is not valid.
  write_file(d / "catalog.db", "");
  EXPECT_EQ(call_ok("catalog_check"),
            ordered_json({{"exists", true}, {"path", d.string()}, {"isValid", false}}));
  fs::remove(d / "catalog.db");
  ASSERT_TRUE(create(d));
  EXPECT_EQ(call_ok("catalog_check")["isValid"], true);

  const fs::path pics = home / "Pictures";
  struct Case {
    json label;
    std::string answer;
  };
  // Characters not allowed in a folder name are removed, then blanks and dots are trimmed at both
  // ends: " ..Cab:i*n?et.. " loses the colon, star and question mark, then its edges, and leaves
  // Cabinet. The wide space U+3000 is trimmed too. Without a label numbering starts at 2, because
  // Zelvio itself is taken.
  const Case cases[] = {
      {"Cabinet Nord", "Zelvio - Cabinet Nord"},
      {" ..Cab:i*n?et.. ", "Zelvio - Cabinet"},
      {"\"*/:<>?\\| . \u3000", "Zelvio (2)"},  // nothing left: as without a label
      {nullptr, "Zelvio (2)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call_ok("catalog_get_default_path", {{"label", c.label}}), (pics / c.answer).string())
        << c.label.dump();
  // An empty catalog.db is enough to make a folder count as taken; the proposal looks for the file
  // and not for a valid record.
  write_file(pics / "Zelvio - Cabinet Nord" / "catalog.db", "");
  EXPECT_EQ(call_ok("catalog_get_default_path", {{"label", "Cabinet Nord"}}),
            (pics / "Zelvio - Cabinet Nord (2)").string());
  // Taking numbers 2 to 98 leaves 99 as the last one proposed. Once that is taken too, the answer
  // falls back to the default folder, although a catalogue is already there.
  for (int i = 2; i <= 98; ++i)
    write_file(pics / ("Zelvio (" + std::to_string(i) + ")") / "catalog.db", "");
  EXPECT_EQ(call_ok("catalog_get_default_path"), (pics / "Zelvio (99)").string());
  write_file(pics / "Zelvio (99)" / "catalog.db", "");
  EXPECT_EQ(call_ok("catalog_get_default_path"), d.string());
}

// ---- statistics ----

TEST_F(ManagerTest, Statistics) {
  EXPECT_EQ(call_err("catalog_get_stats", json::object()), "Catalogue non ouvert");
  EXPECT_EQ(call_err("catalog_get_photos_count_last_days", {{"days", 7}}), "Catalogue non ouvert");
  const fs::path root = dir / "cat";
  ASSERT_TRUE(create(root));
  ASSERT_EQ(call_ok("catalog_open", {{"path", root.string()}}), true);
  EXPECT_EQ(call_ok("catalog_get_stats"), ordered_json({{"patientsCount", 0},
                                                        {"sessionsCount", 0},
                                                        {"photosCount", 0},
                                                        {"pendingSyncCount", 0},
                                                        {"totalSizeBytes", 0},
                                                        {"lastSyncAt", nullptr}}));
  {
    // The block ends the lock before the next command asks for the same catalogue.
    auto g = lock_open_catalog(*state).value();
    // The rows are written as 'synced' so that the triggers add nothing to the queue, and the five
    // entries inserted at the end are the ones counted.
    ASSERT_TRUE((*g)->conn.exec(
        "INSERT INTO patients (id, nom, prenom, sync_status) VALUES ('p1', 'A', 'a', 'synced'), "
        "('p2', 'B', 'b', 'synced');"
        "UPDATE patients SET deleted_at = datetime('now'), deleted_root = 'p2' WHERE id = 'p2';"
        "INSERT INTO sessions (id, patient_id, sync_status) VALUES ('s1', 'p1', 'synced');"
        // Dated ahead, so that "0 days" (since this second) still counts them when the query
        // runs a second later.
        "INSERT INTO photos (id, session_id, sync_status, created_at) VALUES "
        "('f1', 's1', 'synced', datetime('now', '+1 hour')), "
        "('f2', 's1', 'synced', datetime('now', '+1 hour'));"
        "INSERT INTO photos (id, session_id, sync_status, created_at) VALUES "
        "('f3', 's1', 'synced', datetime('now', '-10 days'));"
        "INSERT INTO sync_queue (id, table_name, record_id, action, attempts, max_attempts) "
        "VALUES ('q1', 'patients', 'p1', 'update', 0, 5), ('q2', 'photos', 'f1', 'update', 4, 5), "
        "('q3', 'photos', 'f2', 'update', 5, 5), ('q4', 'photos', 'f3', 'update', NULL, 5), "
        "('q5', 'sessions', 's1', 'update', 0, NULL);"));
  }
  // An entry is pending while attempts < max_attempts: q1 (0 of 5) and q2 (4 of 5) count, q3 (5 of
  // 5) does not, and q4 and q5 drop out because a comparison with NULL is not true. The deleted
  // patient p2 still counts among the two.
  EXPECT_EQ(call_ok("catalog_get_stats"), ordered_json({{"patientsCount", 2},
                                                        {"sessionsCount", 1},
                                                        {"photosCount", 3},
                                                        {"pendingSyncCount", 2},
                                                        {"totalSizeBytes", 0},
                                                        {"lastSyncAt", nullptr}}));
  // f1 and f2 are dated an hour ahead and f3 ten days back. Seven days reach the first two, eleven
  // reach f3 as well, and -1 sets the start a day ahead, beyond all three.
  const std::pair<int, int> days[] = {{7, 2}, {11, 3}, {0, 2}, {-1, 0}};
  for (auto [d, n] : days)
    EXPECT_EQ(call_ok("catalog_get_photos_count_last_days", {{"days", d}}), n) << d;
  // 3,000,000,000 is above the 32-bit limit of 2,147,483,647, so the argument is refused rather
  // than cut down to another number.
  EXPECT_NE(call_err("catalog_get_photos_count_last_days", {{"days", 3000000000LL}}).find("i32"),
            std::string::npos);

  // An old catalogue without the queue: its figure is 0, no message.
  {
    auto g = lock_open_catalog(*state).value();
    ASSERT_TRUE((*g)->conn.exec("DROP TABLE sync_queue"));
  }
  EXPECT_EQ(call_ok("catalog_get_stats")["pendingSyncCount"], 0);
  EXPECT_EQ(call_ok("catalog_get_stats")["photosCount"], 3);
}

// ---- copy ----

class CopyTest : public ManagerTest {
 protected:
  // Builds the source: one patient, session and photo in the database, and three files of 5,000,
  // 16 and 3 bytes, sizes the progress test adds up. The catalogue is installed in the state
  // because the copy works from the open one.
  void SetUp() override {
    ManagerTest::SetUp();
    source = dir / "source";
    auto m = create(source);
    ASSERT_TRUE(m);
    ASSERT_TRUE(
        m->conn.exec("INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'Durand', 'Léa');"
                     "INSERT INTO sessions (id, patient_id) VALUES ('s1', 'p1');"
                     "INSERT INTO photos (id, session_id, raw_path) VALUES ('f1', 's1', "
                     "'media/patients/p1/sessions/s1/raw/a.cr2');"));
    ASSERT_TRUE(install_catalog(*state, m));
    write_file(source / "media/patients/p1/sessions/s1/raw/a.cr2", std::string(5000, 'r'));
    // Bears the database's name but lies deep in the media tree: only the catalog.db at the root
    // is to be treated apart, and this one must be copied like other files.
    write_file(source / "media/patients/p1/sessions/s1/thumbs/catalog.db", "not the database");
    write_file(source / "upload/pending.jpg", "jpg");
    app.listen("catalog_copy_progress", [this](const json& p) {
      // Events may arrive on another thread than the test's, so the list is locked both here and
      // where it is read.
      std::lock_guard<std::mutex> l(events_m);
      events.push_back(p);
    });
  }

  fs::path source;
  std::mutex events_m;
  std::vector<json> events;
};

TEST_F(CopyTest, MoveCopiesDatabaseAndTreeThenSwitches) {
  // The apostrophe would end a quoted SQL string too early if the path were put into the VACUUM
  // INTO statement without care.
  const fs::path dest = dir / "l'autre" / "copie";
  ASSERT_TRUE(copy_catalog_to(app, *state, dest.string(), true));
  EXPECT_EQ(open_root(), dest);
  EXPECT_EQ(fingerprint(dest / "media/patients/p1/sessions/s1/raw/a.cr2"),
            fingerprint(source / "media/patients/p1/sessions/s1/raw/a.cr2"));
  EXPECT_TRUE(fs::exists(dest / "media/patients/p1/sessions/s1/thumbs/catalog.db"));
  EXPECT_TRUE(fs::exists(dest / "upload/pending.jpg"));
  auto copied = read_catalog_config(dest);
  ASSERT_TRUE(copied);
  // The copied record must name its new folder and not the source it came from.
  EXPECT_EQ(copied->root_path, dest);
  EXPECT_FALSE(copied->practitioner_id);
  {
    auto g = lock_open_catalog(*state).value();
    EXPECT_EQ((*g)->conn.query_value<std::string>("SELECT nom FROM patients").value(), "Durand");
  }
  std::lock_guard<std::mutex> l(events_m);
  ASSERT_EQ(events.size(), 4u);  // three files, then the end
  EXPECT_EQ(
      events.back(),
      json({{"copiedBytes", 0}, {"totalBytes", 0}, {"currentFile", ""}, {"percentage", 100}}));
  // The third event belongs to the last file, and its byte count is the running sum 5,000 + 16 + 3
  // = 5,019, whatever order the files were copied in.
  const json& last_file = events[2];
  EXPECT_EQ(last_file["copiedBytes"], 5000 + 16 + 3);
  EXPECT_LT(last_file["percentage"].get<int>(), 100);  // the database counts in the total
  EXPECT_GT(last_file["totalBytes"].get<std::uint64_t>(), 5019u);
}

// A finished copy is a catalogue on disk: each file and its folder entry synced.
TEST_F(CopyTest, EachCopiedFileIsSyncedWithItsFolder) {
  const fs::path dest = dir / "copie";
  test_seams::start_recording_syncs();
  const Status copied = copy_catalog_to(app, *state, dest.string(), false);
  // Recording stops before the first ASSERT, so a failed copy does not leave it running for later
  // tests.
  const auto synced = test_seams::stop_recording_syncs();
  ASSERT_TRUE(copied) << copied.error();
  using Step = test_seams::SyncStep;
  for (const char* f : {"media/patients/p1/sessions/s1/raw/a.cr2", "upload/pending.jpg"}) {
    const auto file = std::find(synced.begin(), synced.end(), Step{Step::Kind::File, dest / f});
    EXPECT_NE(file, synced.end()) << f;
    // The search begins at the file's own entry, so the folder must have been synced after the
    // file. If the file was not found, this search starts at the end and fails as well.
    EXPECT_NE(std::find(file, synced.end(), Step{Step::Kind::Folder, (dest / f).parent_path()}),
              synced.end())
        << f;
  }
}

TEST_F(CopyTest, BackupKeepsTheSourceOpenAndASecondCopyIsRefused) {
  const fs::path dest = dir / "sauvegarde";
  ASSERT_TRUE(copy_catalog_to(app, *state, dest.string(), false));
  EXPECT_EQ(open_root(), source);
  // SQLite's VACUUM INTO refuses a target file that already holds data, and that protects an
  // earlier backup from being overwritten.
  auto again = copy_catalog_to(app, *state, dest.string(), false);
  ASSERT_FALSE(again);
  // rfind with position 0 tests how the text begins; what follows the prefix is left open.
  EXPECT_EQ(again.error().rfind("Erreur VACUUM INTO catalog.db: ", 0), 0u) << again.error();
}

TEST_F(CopyTest, RefusedDestinations) {
  fs::create_directories(dir / "ailleurs");
  fs::create_directory_symlink(source / "media", dir / "ailleurs" / "lien");
  const std::string kSame = "Le dossier de destination est identique à la source.";
  const std::string kInside =
      "Le dossier de destination ne peut pas se trouver dans le dossier du catalogue source.";
  // The comparison cannot rest on the text as given: a trailing slash, "." and ".." have to be
  // resolved, although x is never made. The path through lien leads into the source's media
  // folder, so links must be followed even when the last part does not exist yet. A destination
  // inside the source would make the copy meet its own output.
  const std::pair<std::string, std::string> cases[] = {
      {source.string(), kSame},
      {source.string() + "/", kSame},
      {source.string() + "/./", kSame},
      {(dir / "x" / ".." / "source").string(), kSame},
      {(source / "media" / "copie").string(), kInside},
      {(dir / "ailleurs" / "lien" / "copie").string(), kInside},
      {"copie-relative", "Le dossier de destination doit être un chemin absolu."},
      {"", "Le dossier de destination doit être un chemin absolu."},
  };
  for (const auto& [dest, error] : cases) {
    auto r = copy_catalog_to(app, *state, dest, true);
    ASSERT_FALSE(r) << dest;
    EXPECT_EQ(r.error(), error) << dest;
  }
  EXPECT_FALSE(fs::exists(source / "media" / "copie"));
  EXPECT_FALSE(fs::exists("copie-relative"));
  // The calls asked for a move, so a refusal that came too late would show here as a changed
  // catalogue.
  EXPECT_EQ(open_root(), source);
}

TEST_F(CopyTest, DirectoryLinksAreNotFollowed) {
  write_file(dir / "hors" / "secret.txt", "secret");
  fs::create_directory_symlink(dir / "hors", source / "media" / "lien");
  // This link leads back to the folder that contains it, so a copy that followed it would go round
  // without end. The other link would bring in files from outside the catalogue.
  fs::create_directory_symlink(source, source / "upload" / "boucle");
  const fs::path dest = dir / "copie";
  ASSERT_TRUE(copy_catalog_to(app, *state, dest.string(), false));
  EXPECT_FALSE(fs::exists(dest / "media" / "lien"));
  EXPECT_FALSE(fs::exists(dest / "upload" / "boucle"));
  EXPECT_TRUE(fs::exists(dest / "upload" / "pending.jpg"));
}

TEST_F(CopyTest, NoCatalogueOpen) {
  // Takes out the catalogue that SetUp installed, which leaves the state with none open.
  ASSERT_TRUE(install_catalog(*state, nullptr));
  auto r = copy_catalog_to(app, *state, (dir / "copie").string(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Catalogue non ouvert");
}

}  // namespace
}  // namespace zv::catalog
