// The receiving service's state machine on a real catalogue, with its "ingest:connection"
// events recorded.
#include "zelvio/ingest/ingest_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/host/builder.h"

namespace zv::ingest {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh service, an empty catalogue slot and a folder named after the process id.
// No catalogue is open until a test calls open_catalog().
class IngestServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zv-ingest-svc-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    // The home and configuration variables point into the test folder, so path lookups that go
    // through them stay out of the real user's directories.
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "ProgramData"}) {
      fs::create_directories(dir / v);
      setenv(v, (dir / v).c_str(), 1);
    }
    builder.app().listen("ingest:connection", [this](const json& e) {
      std::lock_guard g(m);
      events.push_back(e);
    });
  }
  // The catalogue is uninstalled before its folder is deleted, so the files are not removed under
  // an installed catalogue.
  void TearDown() override {
    (void)catalog::install_catalog(catalog, nullptr);
    fs::remove_all(dir);
  }
  // A failed ASSERT leaves only this helper, not the test that called it. The calling test then
  // carries on without a catalogue.
  void open_catalog() {
    auto mgr = catalog::CatalogManager::create(catalog::new_catalog_config(dir / "Cat"));
    ASSERT_TRUE(mgr) << mgr.error();
    ASSERT_TRUE(catalog::install_catalog(catalog, *mgr));
  }
  Result<ordered_json> start(const std::string& method) {
    return ingest_start(builder.app(), service, catalog, method, "s1", "p1");
  }
  std::string status() { return *ingest_status(service); }
  // Reading also empties the list, so each check sees only the events since the previous call. The
  // mutex is the one the listener holds while appending.
  std::vector<json> take_events() {
    std::lock_guard g(m);
    return std::exchange(events, {});
  }
  // Address and port are json values so that nullptr can stand for the null sent by pause, resume
  // and stop.
  static json ev(const char* s, json address, json port) {
    return json{{"status", s}, {"address", address}, {"port", port}};
  }

  fs::path dir;
  host::Builder builder;
  catalog::CatalogState catalog;
  IngestStateWrapper service;
  std::mutex m;
  std::vector<json> events;
};

// An unknown, empty or differently cased method falls back to 25100: "mobile" gives 9001, but
// "Mobile" gives 25100.
TEST_F(IngestServiceTest, PortsByMethodAreExactAndCaseSensitive) {
  const std::vector<std::pair<std::string, std::uint16_t>> cases = {
      {"mobile", 9001},  {"ccapi", 0},   {"ftp", 25100}, {"nikon", 25100},
      {"Mobile", 25100}, {"FTP", 25100}, {"", 25100}};
  for (const auto& [method, port] : cases) EXPECT_EQ(ingest_method_port(method), port) << method;
}

TEST_F(IngestServiceTest, StartWithoutCatalogueChangesNothing) {
  auto r = start("ftp");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Le catalogue n'est pas ouvert");
  EXPECT_EQ(status(), "stopped");
  EXPECT_TRUE(take_events().empty());
}

TEST_F(IngestServiceTest, FullCycleWithEventsAndMessages) {
  open_catalog();
  // The lock guard is a temporary that ends with this statement, so the lock is not held across
  // the later service calls. The reference stays usable only while this catalogue is installed.
  auto& conn = (*catalog.inner.lock_ignoring_poison())->conn;
  ASSERT_TRUE(conn.execute("INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'A', 'B')"));
  ASSERT_TRUE(
      conn.execute("INSERT INTO sessions (id, patient_id, title) VALUES ('s1', 'p1', 'T')"));
  ASSERT_TRUE(conn.execute(
      "INSERT INTO photos (id, session_id, raw_path, raw_content_hash) VALUES "
      "('a', 's1', 'a.jpg', 'h1'), ('b', 's1', 'b.jpg', NULL), ('c', 's1', 'c.jpg', 'h1')"));

  auto r = start("ftp");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["port"], 25100);
  EXPECT_EQ((*r)["method"], "ftp");
  const std::string address = (*r)["address"];
  EXPECT_FALSE(address.empty());
  EXPECT_EQ(status(), "running");
  // Three photos give two hashes: the NULL of 'b' is skipped, and the h1 shared by 'a' and 'c' is
  // kept twice, without deduplication.
  EXPECT_EQ(service.inner.lock_ignoring_poison()->known_hashes,
            (std::vector<std::string>{"h1", "h1"}));
  // "connecting" carries the wildcard address, while "connected" carries the address that start
  // returned.
  EXPECT_EQ(take_events(), (std::vector<json>{ev("connecting", "0.0.0.0", 25100),
                                              ev("connected", address, 25100)}));
  EXPECT_TRUE(fs::is_directory(dir / "Cat" / "temp"));

  // A second start describes the reception under way: its method and that method's port.
  r = start("mobile");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["method"], "ftp");
  EXPECT_EQ((*r)["port"], 25100);
  EXPECT_TRUE(take_events().empty());

  EXPECT_EQ(ingest_resume(builder.app(), service).error(), "Le serveur n'est pas en pause");
  ASSERT_TRUE(ingest_pause(builder.app(), service));
  EXPECT_EQ(status(), "paused");
  EXPECT_EQ(ingest_pause(builder.app(), service).error(),
            "Le serveur n'est pas en cours d'exécution");
  ASSERT_TRUE(ingest_resume(builder.app(), service));
  ASSERT_TRUE(ingest_pause(builder.app(), service));
  // Three accepted transitions give three events; the refused resume and pause between them add
  // none. A resume is announced as "connected", with null address and port.
  EXPECT_EQ(take_events(),
            (std::vector<json>{ev("paused", nullptr, nullptr), ev("connected", nullptr, nullptr),
                               ev("paused", nullptr, nullptr)}));

  // From paused a start is a new start, with the new method.
  r = start("ccapi");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["port"], 0);
  EXPECT_EQ(take_events().size(), 2u);

  ASSERT_TRUE(ingest_stop(builder.app(), service));
  EXPECT_EQ(status(), "stopped");
  {
    // The inner block releases the service lock before ingest_stop is called again on the same
    // state.
    auto g = service.inner.lock_ignoring_poison();
    EXPECT_TRUE(g->known_hashes.empty());
    EXPECT_FALSE(g->session_config);
    EXPECT_FALSE(g->pipeline_config);
  }
  // Stopping a stopped service succeeds silently, so the two stops together leave a single
  // "disconnected" event.
  ASSERT_TRUE(ingest_stop(builder.app(), service));
  EXPECT_EQ(take_events(), (std::vector<json>{ev("disconnected", nullptr, nullptr)}));
  EXPECT_EQ(ingest_pause(builder.app(), service).error(),
            "Le serveur n'est pas en cours d'exécution");
}

TEST_F(IngestServiceTest, FailedHashQueryDoesNotLeaveServiceStarting) {
  open_catalog();
  auto& conn = (*catalog.inner.lock_ignoring_poison())->conn;
  // Without the photos table the known hashes cannot be read. The start must then fail with the
  // database's message, leave the status at "stopped", keep no session configuration and send not
  // even "connecting".
  ASSERT_TRUE(conn.exec("DROP TABLE photos"));
  auto r = start("ftp");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("photos"), std::string::npos) << r.error();
  EXPECT_EQ(status(), "stopped");
  EXPECT_FALSE(service.inner.lock_ignoring_poison()->session_config);
  EXPECT_TRUE(take_events().empty());
}

}  // namespace
}  // namespace zv::ingest
