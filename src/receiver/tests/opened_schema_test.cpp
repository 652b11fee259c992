// The tables and triggers of a catalogue as the program leaves it, opened and synced, are those
// schema_v58.txt lists: what the opening or a first use adds is written there too.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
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
  std::set<std::string> objects;     // "table NAME", "trigger NAME"
  std::set<std::string> replicated;  // tables marked @replicated
};

Listed read_listing() {
  std::ifstream in(std::string(ZELVIO_SOURCE_DIR) + "/src/catalog/schema/tests/schema_v58.txt");
  EXPECT_TRUE(in);
  Listed out;
  std::string line;
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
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

  StandIn server{{"/usr/bin/python3", e2e_script("practice_stand_in.py"), "serve"}};
  host::Builder builder;
  host::App app = builder.app();
};

TEST_F(OpenedSchemaTest, EveryTableAndTriggerOfAnOpenedCatalogueIsListed) {
  ASSERT_FALSE(server.facts.value("address", "").empty());
  exec(
      "INSERT INTO patients (id, nom, prenom, date_naissance) VALUES ('pa', 'Martin', 'Léa', "
      "'1980-01-01');"
      "INSERT INTO sessions (id, patient_id) VALUES ('s1', 'pa');"
      "INSERT INTO photos (id, session_id, original_filename) VALUES ('bare', 's1', 'IMG_1.JPG');");
  const ReceiverPairing a = testing::pair_with_stand_in(server, "device-a");
  ASSERT_FALSE(a.token.empty());
  for (int i = 0; i < 2; ++i) {
    auto r = run_receiver_sync(app, state, a.practitionerId, a);
    ASSERT_TRUE(r) << r.error();
  }
  // Opened again, as the next start of the program does.
  ASSERT_TRUE(catalog::install_catalog(state, nullptr));
  auto m = catalog::CatalogManager::open(catalog::catalog_config_for_folder(root));
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE(catalog::install_catalog(state, *m));

  const Listed listed = read_listing();
  const std::set<std::string> made = objects();
  std::string unlisted, missing;
  for (const auto& o : made)
    if (!listed.objects.count(o)) unlisted += o + "\n";
  for (const auto& o : listed.objects)
    if (!made.count(o)) missing += o + "\n";
  EXPECT_EQ(unlisted, "");
  EXPECT_EQ(missing, "");

  std::set<std::string> replicated;
  for (auto t : replicated_tables()) replicated.insert(std::string(t));
  EXPECT_EQ(listed.replicated, replicated);
}

}  // namespace
}  // namespace zv::receiver
