// What a sync with nothing new costs: every statement it runs reads an index, never every row of
// the catalogue's large tables; through a real practice-server stand-in and real catalogues.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>

#include "catalog_fixture.h"
#include "stand_in_pairing.h"
#include "zelvio/core/hashing/hashing.h"
#include "zelvio/host/builder.h"
#include "zelvio/receiver/client.h"
#include "zelvio/receiver/sync_run.h"
#include "zelvio/testing/stand_in.h"

namespace zv::receiver {
namespace {

using testing::CatalogFixture;
using zv::testing::e2e_script;
using zv::testing::StandIn;

// The statements a connection prepares and runs while it is watched (a trigger's own are left
// out: they run inside the statement that fired them).
class StatementTrace {
 public:
  explicit StatementTrace(sql::Db& conn) : conn_(conn) {
    sqlite3_trace_v2(conn_.handle(), SQLITE_TRACE_STMT, &StatementTrace::on_statement, this);
  }
  ~StatementTrace() { sqlite3_trace_v2(conn_.handle(), 0, nullptr, nullptr); }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  std::set<std::string> statements() {
    std::lock_guard l(m_);
    return seen_;
  }

 private:
  static int on_statement(unsigned, void* self, void* stmt, void* text) {
    auto* t = static_cast<StatementTrace*>(self);
    const char* unexpanded = static_cast<const char*>(text);
    if (unexpanded && std::string_view(unexpanded).starts_with("--")) return 0;
    if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt))) {
      std::lock_guard l(t->m_);
      t->seen_.insert(sql);
    }
    return 0;
  }
  sql::Db& conn_;
  std::mutex m_;
  std::set<std::string> seen_;
};

// The tables that grow with the catalogue, and the names a statement gives them.
std::set<std::string> large_table_names(const std::string& statement) {
  static const std::set<std::string> keywords = {
      "where", "join",  "on",      "set",     "left",    "cross",  "inner",     "using", "order",
      "group", "limit", "values",  "and",     "or",      "union",  "select",    "when",  "begin",
      "as",    "not",   "natural", "default", "indexed", "except", "intersect", "window"};
  std::set<std::string> names = {"photos",     "sessions",
                                 "patients",   "photo_adjustments_history",
                                 "held_media", "photo_edit_events"};
  static const std::regex aliased(
      R"(\b(photos|sessions|patients|photo_adjustments_history|held_media|photo_edit_events)\b(?:\s+AS)?\s+(\w+))",
      std::regex::icase);
  for (auto it = std::sregex_iterator(statement.begin(), statement.end(), aliased);
       it != std::sregex_iterator(); ++it) {
    std::string alias = (*it)[2];
    std::string lower = alias;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (!keywords.count(lower)) names.insert(alias);
  }
  return names;
}

// The partial indexes whose every entry is work for the run: a file to fetch or to send, a
// patient's picture whose file it checks, an edit to journal. Reading one whole costs what the
// run does anyway. Any other partial index holds what is merely kept (the photos without files,
// the trashed rows): reading it whole, to count it say, costs in proportion to what is held.
const std::set<std::string> kWorkIndexes = {"idx_photos_awaiting_media", "idx_held_media_to_offer",
                                            "idx_patients_picture", "idx_patients_picture_hash",
                                            "idx_adjustments_history_unjournaled"};

// Every line of the statement's plan that reads all of a large table, or all of one of its
// indexes other than a partial index of the run's work.
std::vector<std::string> full_reads(sql::Db& conn, const std::string& statement) {
  // Through SQLite itself: its parameters stay unbound (NULL), which the wrapper refuses.
  const std::string explain = "EXPLAIN QUERY PLAN " + statement;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn.handle(), explain.c_str(), -1, &st, nullptr) != SQLITE_OK)
    return {std::string("(no plan: ") + sqlite3_errmsg(conn.handle()) + ")"};
  std::vector<std::string> plan;
  while (sqlite3_step(st) == SQLITE_ROW)
    if (const auto* d = sqlite3_column_text(st, 3))
      plan.emplace_back(reinterpret_cast<const char*>(d));
  sqlite3_finalize(st);
  const auto names = large_table_names(statement);
  static const std::regex scan(R"(^SCAN (\w+)(?: USING (?:COVERING )?INDEX (\w+))?)");
  std::vector<std::string> out;
  for (const auto& line : plan) {
    std::smatch m;
    if (!std::regex_search(line, m, scan) || !names.count(m[1])) continue;
    // Named work only if it really is partial: a whole index of that name would read every row.
    const bool work =
        m[2].matched && kWorkIndexes.count(m[2]) &&
        conn.query_value<std::int64_t>(
                "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?1 AND sql "
                "LIKE '% WHERE %'",
                {std::string(m[2])})
                .value_or(0) == 1;
    if (!work) out.push_back(line);
  }
  return out;
}

class SyncCostTest : public CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    auto m = catalog::CatalogManager::create(catalog::new_catalog_config(dir / "other"));
    ASSERT_TRUE(m) << m.error();
    ASSERT_TRUE(catalog::install_catalog(other, *m));
  }
  void TearDown() override {
    (void)catalog::install_catalog(other, nullptr);
    CatalogFixture::TearDown();
  }
  sql::Db& other_conn() { return (*other.inner.lock_ignoring_poison())->conn; }

  ReceiverPairing paired(const std::string& device) {
    return testing::pair_with_stand_in(server, device);
  }

  SyncReport sync(catalog::CatalogState& s, const ReceiverPairing& p) {
    auto r = run_receiver_sync(app, s, p.practitionerId, p);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : SyncReport{};
  }

  // The statements of a sync that read every row of a large table, with their plans.
  std::string full_reads_of(sql::Db& conn, const std::set<std::string>& statements) {
    std::string out;
    for (const auto& s : statements)
      for (const auto& line : full_reads(conn, s)) out += s + "\n    " + line + "\n";
    return out;
  }

  // A file of the catalogue here, its folders made.
  void write_file(const std::string& relative, const std::string& content) {
    fs::create_directories((root / relative).parent_path());
    std::ofstream(root / relative) << content;
  }

  static bool ran(const std::set<std::string>& statements, const std::string& part) {
    return std::any_of(statements.begin(), statements.end(),
                       [&](const std::string& s) { return s.find(part) != std::string::npos; });
  }

  StandIn server{{"/usr/bin/python3", e2e_script("practice_stand_in.py"), "serve"}};
  host::Builder builder;
  host::App app = builder.app();
  catalog::CatalogState other;
};

TEST_F(SyncCostTest, ASyncWithNothingNewReadsOnlyIndexes) {
  ASSERT_FALSE(server.facts.value("address", "").empty());
  // Here: a patient with a picture of their own, an original held and edited, a photo whose
  // original the server never had, a photo without any file.
  const std::string original = "an original";
  const std::string held_hash = hashing::blake3_hex(original);
  const std::string awaited_hash(64, 'e');
  write_file("media/patients/pa/profil/avatar.jpg", "a face");
  write_file("media/patients/pa/sessions/s1/raw/IMG_1.JPG", original);
  exec(
      "INSERT INTO patients (id, nom, prenom, date_naissance, profil_picture) VALUES "
      "('pa', 'Martin', 'Léa', '1980-01-01', 'avatar.jpg'), "
      "('pb', 'MARTIN', 'Lea', '1980-01-01', NULL);"
      "INSERT INTO sessions (id, patient_id) VALUES ('s1', 'pa'), ('s2', 'pb');"
      "INSERT INTO photos (id, session_id, raw_path, raw_content_hash, original_filename) VALUES "
      "('held', 's1', 'media/patients/pa/sessions/s1/raw/IMG_1.JPG', '" +
      held_hash + "', 'IMG_1.JPG'), ('awaited', 's2', NULL, '" + awaited_hash +
      "', 'IMG_2.JPG'), ('bare', 's2', NULL, NULL, 'IMG_3.JPG');"
      "INSERT INTO photo_adjustments_history (photo_id, parameter_path, parameter_value, "
      "sequence) VALUES ('held', 'exposure', '0.5', 1);");

  const ReceiverPairing a = paired("device-a");
  ASSERT_FALSE(a.token.empty());
  const SyncReport first = sync(state, a);
  EXPECT_EQ(first.media_uploaded, 2u);  // the original and the picture
  EXPECT_EQ(first.duplicates, 1u);
  sync(state, a);

  // The other workstation receives the rows and the files the server holds; a stray file lies
  // at the name the awaited photo's original would take.
  fs::create_directories(dir / "other/media/patients/pb/sessions/s2/raw");
  std::ofstream(dir / "other/media/patients/pb/sessions/s2/raw/IMG_2.JPG") << "not it";
  const ReceiverPairing b = paired("device-b");
  ASSERT_FALSE(b.token.empty());
  const SyncReport received = sync(other, b);
  EXPECT_EQ(received.media_downloaded, 2u);
  // The original received whole is known to be on the server before any state request.
  EXPECT_EQ(
      other_conn()
          .query_value<std::int64_t>(
              "SELECT COUNT(*) FROM held_media WHERE hash = ?1 AND on_server = 1", {held_hash})
          .value_or(0),
      1);
  sync(other, b);

  for (auto* s : {&state, &other}) {
    sql::Db& conn = (*s->inner.lock_ignoring_poison())->conn;
    std::set<std::string> statements;
    SyncReport again;
    {
      StatementTrace trace(conn);
      again = sync(*s, s == &state ? a : b);
      statements = trace.statements();
    }
    EXPECT_EQ(again.pushed, 0u);
    EXPECT_EQ(again.pulled, 0u);
    EXPECT_EQ(again.media_uploaded + again.media_downloaded, 0u);
    EXPECT_EQ(again.media_pending, 2u);  // the photos without any file
    EXPECT_EQ(again.duplicates, 1u);
    // The steps of the run were watched.
    for (const char* part :
         {"FROM photos WHERE updated_at > ?1", "FROM held_media q", "FROM photos_without_files",
          "FROM sync_duplicate_count", "FROM photo_adjustments_history"})
      EXPECT_TRUE(ran(statements, part)) << part;
    if (s == &other) {
      EXPECT_TRUE(ran(statements, "FROM photos WHERE raw_path = ?1 AND id <> ?2"));
    }
    EXPECT_EQ(full_reads_of(conn, statements), "");
    // Counted off the photos again, the photos without files would be read whole.
    EXPECT_NE(full_reads_of(conn, {"SELECT COUNT(*) FROM photos WHERE raw_path IS NULL AND "
                                   "proxy_path IS NULL AND thumb_path IS NULL"}),
              "");
  }
}

// A pull of a few rows with a file costs those rows: its own statements (the rows written, the
// repairs after them, the recount of patients alike, the media step) read indexes only.
TEST_F(SyncCostTest, APullOfAFewRowsReadsOnlyIndexes) {
  ASSERT_FALSE(server.facts.value("address", "").empty());
  exec(
      "INSERT INTO patients (id, nom, prenom, date_naissance) VALUES ('pa', 'Martin', 'Léa', "
      "'1980-01-01'), ('pt', 'Petit', 'Jean', '1970-01-01');"
      "INSERT INTO sessions (id, patient_id) VALUES ('s1', 'pa'), ('st', 'pt');"
      "INSERT INTO photos (id, session_id, original_filename) VALUES ('bare', 's1', 'IMG_1.JPG');"
      "UPDATE sessions SET deleted_at = '2024-01-01 00:00:00', deleted_root = 'st' WHERE id = "
      "'st';"
      "UPDATE patients SET deleted_at = '2024-01-01 00:00:00', deleted_root = 'pt' WHERE id = "
      "'pt';");
  const ReceiverPairing a = paired("device-a");
  const ReceiverPairing b = paired("device-b");
  ASSERT_FALSE(a.token.empty());
  ASSERT_FALSE(b.token.empty());
  sync(state, a);
  sync(other, b);
  sync(other, b);

  // New here: a patient alike another, a session and a photo with its original.
  const std::string original = "a new original";
  write_file("media/patients/pb/sessions/s2/raw/IMG_2.JPG", original);
  exec(
      "INSERT INTO patients (id, nom, prenom, date_naissance) VALUES ('pb', 'MARTIN', 'Lea', "
      "'1980-01-01');"
      "INSERT INTO sessions (id, patient_id) VALUES ('s2', 'pb');"
      "INSERT INTO photos (id, session_id, raw_path, raw_content_hash, original_filename) VALUES "
      "('new', 's2', 'media/patients/pb/sessions/s2/raw/IMG_2.JPG', '" +
      hashing::blake3_hex(original) + "', 'IMG_2.JPG');");
  EXPECT_EQ(sync(state, a).media_uploaded, 1u);

  sql::Db& conn = other_conn();
  std::set<std::string> statements;
  SyncReport pulled;
  {
    StatementTrace trace(conn);
    pulled = sync(other, b);
    statements = trace.statements();
  }
  EXPECT_EQ(pulled.pulled, 3u);
  EXPECT_EQ(pulled.media_downloaded, 1u);
  EXPECT_EQ(pulled.duplicates, 1u);
  for (const char* part :
       {"INSERT INTO photos", "t.deleted_at IS NOT NULL AND t.deleted_root IS NULL",
        "FROM sync_duplicate_stale", "FROM sync_pending_rows"})
    EXPECT_TRUE(ran(statements, part)) << part;
  EXPECT_EQ(full_reads_of(conn, statements), "");
}

}  // namespace
}  // namespace zv::receiver
