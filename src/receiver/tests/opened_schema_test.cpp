// The tables (with their columns) and triggers of a catalogue as the program leaves it, opened
// and synced, are those schema_v58.txt lists: what the opening or a first use adds is written
// there too.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

#include "catalog_fixture.h"
#include "stand_in_pairing.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/host/builder.h"
#include "zelvio/receiver/projection.h"
#include "zelvio/receiver/sync_run.h"
#include "zelvio/testing/stand_in.h"

namespace zv::receiver {
namespace {

using testing::CatalogFixture;
using zv::testing::e2e_script;
using zv::testing::StandIn;

struct Listed {
  std::set<std::string> objects;               // "table NAME", "trigger NAME"
  std::set<std::string> replicated;            // tables marked @replicated
  std::map<std::string, std::string> columns;  // table -> "a, b, c", in their order
};

Listed read_listing() {
  std::ifstream in(std::string(ZELVIO_SOURCE_DIR) + "/src/catalog/schema/tests/schema_v58.txt");
  EXPECT_TRUE(in);
  Listed out;
  std::string line, table;
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    if (line.starts_with("col ") && !table.empty()) {
      std::string& cs = out.columns[table];
      cs += (cs.empty() ? "" : ", ") + line.substr(4, line.find(' ', 4) - 4);
    }
    if (line.starts_with("table ")) table = line.substr(6, line.find(' ', 6) - 6);
    for (const char* kind : {"table ", "trigger "}) {
      if (!line.starts_with(kind)) continue;
      const std::string name =
          line.substr(std::string(kind).size(),
                      line.find(' ', std::string(kind).size()) - std::string(kind).size());
      out.objects.insert(kind + name);
      if (line.find("@replicated") != std::string::npos) out.replicated.insert(name);
    }
  }
  return out;
}

class OpenedSchemaTest : public CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  }

  std::set<std::string> objects() {
    auto r = conn().query_all(
        "SELECT m.type || ' ' || m.name FROM sqlite_master m LEFT JOIN pragma_table_list l ON "
        "l.name = m.name AND l.schema = 'main' WHERE m.type IN ('table', 'trigger') AND m.name "
        "NOT LIKE 'sqlite_%' AND COALESCE(l.type, '') <> 'shadow'",
        {}, [](const sql::Row& row) { return row.get<std::string>(0); });
    EXPECT_TRUE(r) << r.error();
    return r ? std::set<std::string>(r->begin(), r->end()) : std::set<std::string>();
  }

  std::string columns(const std::string& table) {
    auto r = conn().query_value<std::string>(
        "SELECT COALESCE(group_concat(name, ', '), '') FROM (SELECT name FROM "
        "pragma_table_info(?1) ORDER BY cid)",
        {table});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : "";
  }

  StandIn server{{"/usr/bin/python3", e2e_script("practice_stand_in.py"), "serve"}};
  host::Builder builder;
  host::App app = builder.app();

  // A patient, a session and a photo, synced twice, then the catalogue opened again as the
  // next start of the program does: every table the opening and the sync make is there.
  void open_synced() {
    ASSERT_FALSE(server.facts.value("address", "").empty());
    exec(
        "INSERT INTO patients (id, nom, prenom, date_naissance) VALUES ('pa', 'Martin', 'Léa', "
        "'1980-01-01');"
        "INSERT INTO sessions (id, patient_id) VALUES ('s1', 'pa');"
        "INSERT INTO photos (id, session_id, original_filename) VALUES ('bare', 's1', "
        "'IMG_1.JPG');");
    const ReceiverPairing a = testing::pair_with_stand_in(server, "device-a");
    ASSERT_FALSE(a.token.empty());
    for (int i = 0; i < 2; ++i) {
      auto r = run_receiver_sync(app, state, a.practitionerId, a);
      ASSERT_TRUE(r) << r.error();
    }
    ASSERT_TRUE(catalog::install_catalog(state, nullptr));
    auto m = catalog::CatalogManager::open(catalog::catalog_config_for_folder(root));
    ASSERT_TRUE(m) << m.error();
    ASSERT_TRUE(catalog::install_catalog(state, *m));
  }
};

TEST_F(OpenedSchemaTest, EveryTableAndTriggerOfAnOpenedCatalogueIsListed) {
  ASSERT_NO_FATAL_FAILURE(open_synced());
  const Listed listed = read_listing();
  const std::set<std::string> made = objects();
  std::string unlisted, missing;
  for (const auto& o : made)
    if (!listed.objects.count(o)) unlisted += o + "\n";
  for (const auto& o : listed.objects)
    if (!made.count(o)) missing += o + "\n";
  EXPECT_EQ(unlisted, "");
  EXPECT_EQ(missing, "");

  // Every table's columns, those the program makes included: a column its rule names must be
  // the one the table holds.
  std::string other_columns;
  for (const auto& o : made) {
    if (!o.starts_with("table ")) continue;
    const std::string table = o.substr(6);
    const auto it = listed.columns.find(table);
    const std::string held = columns(table);
    const std::string written = it == listed.columns.end() ? "" : it->second;
    if (held != written) other_columns += table + ": " + held + " (listée : " + written + ")\n";
  }
  EXPECT_EQ(other_columns, "");

  std::set<std::string> replicated;
  for (auto t : replicated_tables()) replicated.insert(std::string(t));
  EXPECT_EQ(listed.replicated, replicated);
}

// A table beside the rows that names one of them, by a column of its own or by (table_name,
// record_id).
struct Naming {
  std::string table, column, named;
};

// The rule of the tables kept beside the rows, on every table an opened and synced catalogue
// holds (those of the schema, which go by their foreign keys, and the replicated ones aside): a
// row of each, made by hand, that names a photo, a session or a patient goes when that row
// goes, each on its own; those naming rows that stay, stay.
TEST_F(OpenedSchemaTest, EveryTableThatNamesAPhotoSessionOrPatientLosesItsRowsWithThem) {
  ASSERT_NO_FATAL_FAILURE(open_synced());
  exec(
      "INSERT INTO patients (id, nom, prenom) VALUES ('pz', 'Effacé', 'Zoé');"
      "INSERT INTO sessions (id, patient_id) VALUES ('sz', 'pz');"
      "INSERT INTO photos (id, session_id, original_filename) VALUES ('fz', 'sz', 'Z.JPG');");
  std::set<std::string> replicated{"patients", "sessions", "photos"};
  for (auto t : replicated_tables()) replicated.insert(std::string(t));
  const std::map<std::string, std::string> by_column = {
      {"patient_id", "patients"}, {"session_id", "sessions"}, {"photo_id", "photos"}};
  const std::map<std::string, std::pair<std::string, std::string>> ids = {
      {"patients", {"pz", "pa"}}, {"sessions", {"sz", "s1"}}, {"photos", {"fz", "bare"}}};

  std::vector<Naming> namings;
  std::string unfilled;
  int serial = 0;
  for (const auto& o : objects()) {
    if (!o.starts_with("table ")) continue;
    const std::string table = o.substr(6);
    // The deletions themselves: they must name what they deleted.
    if (replicated.count(table) || table == "sync_tombstones" || table == "sync_removed_elsewhere")
      continue;
    if (count("SELECT COUNT(*) FROM pragma_foreign_key_list('" + table + "')") > 0) continue;
    struct Column {
      std::string name, type;
      bool required;
    };
    auto cols = conn().query_all(
        "SELECT name, upper(type), \"notnull\" AND dflt_value IS NULL FROM pragma_table_info(?1) "
        "ORDER BY cid",
        {table}, [](const sql::Row& r) -> Result<Column> {
          ZV_TRY(auto name, r.get<std::string>(0));
          ZV_TRY(auto type, r.get<std::string>(1));
          ZV_TRY(auto required, r.get<std::int64_t>(2));
          return Column{name, type, required != 0};
        });
    ASSERT_TRUE(cols) << cols.error();
    std::vector<Naming> mine;
    bool by_record = false;
    for (const Column& c : *cols) {
      if (by_column.count(c.name)) mine.push_back({table, c.name, by_column.at(c.name)});
      by_record = by_record || c.name == "record_id";
    }
    if (by_record)
      for (const char* named : {"patients", "sessions", "photos"})
        mine.push_back({table, "record_id", named});
    for (const Naming& n : mine)
      for (const std::string& id : {ids.at(n.named).first, ids.at(n.named).second}) {
        std::string names, marks;
        sql::Params values;
        for (const Column& c : *cols) {
          sql::Value v;
          if (c.name == n.column)
            v.v = id;
          else if (c.name == "table_name" && by_record)
            v.v = n.named;
          else if (c.name == "action")
            v.v = std::string("update");
          else if (c.required && c.type == "INTEGER")
            v.v = std::int64_t(++serial);
          else if (c.required)
            v.v = "v" + std::to_string(++serial);
          else
            continue;
          names += (names.empty() ? "" : ", ") + c.name;
          marks += marks.empty() ? "?" : ", ?";
          values.push_back(v);
        }
        // Over a row the triggers made already (the same id): a row made by hand.
        auto made = conn().execute(
            "INSERT OR REPLACE INTO " + table + " (" + names + ") VALUES (" + marks + ")", values);
        if (!made) unfilled += table + "." + n.column + ": " + made.error() + "\n";
      }
    namings.insert(namings.end(), mine.begin(), mine.end());
  }
  EXPECT_EQ(unfilled, "");
  ASSERT_GT(namings.size(), 10u);

  auto naming = [&](const Naming& n, const std::string& id) {
    if (n.column != "record_id")
      return count("SELECT COUNT(*) FROM " + n.table + " WHERE " + n.column + " = ?1", {id});
    return count("SELECT COUNT(*) FROM " + n.table + " WHERE record_id = ?1 AND table_name = ?2",
                 {id, n.named});
  };
  // Each on its own: the photo out of its session, the emptied session, the emptied patient.
  for (const char* named : {"photos", "sessions", "patients"}) {
    exec(std::string("DELETE FROM ") + named + " WHERE id = '" + ids.at(named).first + "'");
    std::string left, lost;
    for (const Naming& n : namings) {
      if (n.named != named) continue;
      if (naming(n, ids.at(named).first) != 0) left += n.table + "." + n.column + "\n";
      if (naming(n, ids.at(named).second) == 0) lost += n.table + "." + n.column + "\n";
    }
    EXPECT_EQ(left, "") << "rows left naming the deleted " << named;
    EXPECT_EQ(lost, "") << "rows gone naming kept " << named;
  }
}

}  // namespace
}  // namespace zv::receiver
