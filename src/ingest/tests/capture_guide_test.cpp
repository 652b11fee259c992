// Filing imported photos on the steps of a session's scenario, on a real catalogue.
#include "zelvio/ingest/capture_guide.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "zelvio/catalog/scenarios/scenario_store.h"
#include "zelvio/catalog/store/catalog_manager.h"

namespace zv::ingest {
namespace {

namespace fs = std::filesystem;

// Builds a new catalogue for a test: scenario sc1 with three steps, sc2 with one, session s1 on
// sc1 and session s0 without a scenario. Photos filed in s1 are expected to take st1, st2a and
// st2b in that order.
class CaptureGuideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zv-guide-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto m = catalog::CatalogManager::create(catalog::new_catalog_config(dir));
    ASSERT_TRUE(m) << m.error();
    mgr = *m;
    exec("INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'A', 'B')");
    exec("INSERT INTO shooting_scenarios (id, name) VALUES ('sc1', 'Bilan'), ('sc2', 'Autre')");
    // Two steps share position 2: the lower id comes first.
    exec(
        "INSERT INTO shooting_scenario_steps (id, scenario_id, name, position) VALUES "
        "('st1', 'sc1', 'Face', 1), ('st2b', 'sc1', 'Droite', 2), ('st2a', 'sc1', 'Gauche', 2), "
        "('other', 'sc2', 'Ailleurs', 1)");
    exec(
        "INSERT INTO sessions (id, patient_id, title, scenario_id) VALUES "
        "('s1', 'p1', 'T', 'sc1'), ('s0', 'p1', 'Sans', NULL)");
  }
  // The catalogue is let go before its folder is deleted.
  void TearDown() override {
    mgr.reset();
    fs::remove_all(dir);
  }
  void exec(const std::string& sql) {
    auto r = mgr->conn.execute(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // Inserts a photo and files it, as the import does.
  std::string import(const std::string& id, const std::string& session = "s1") {
    exec("INSERT INTO photos (id, session_id) VALUES ('" + id + "', '" + session + "')");
    // The photo's row has to be there first, because the step is stored on it. An empty string
    // comes back when no step was given.
    auto r = assign_guide_slot(mgr->conn, guide, session, id);
    EXPECT_TRUE(r) << r.error();
    return r && *r ? (*r)->id : "";
  }
  // An empty string stands for a NULL step.
  std::string step_of(const std::string& id) {
    auto r = mgr->conn.query_value<std::optional<std::string>>(
        "SELECT scenario_step_id FROM photos WHERE id = ?1", {id});
    EXPECT_TRUE(r) << r.error();
    return r && *r ? **r : "";
  }
  // operator[] creates the session's entry if there is none yet; the tests' later at() calls
  // depend on that.
  void pin(const std::string& session, std::optional<std::string> step) {
    guide.inner.lock_ignoring_poison()->operator[](session).pinned_step_id = std::move(step);
  }

  fs::path dir;
  std::shared_ptr<catalog::CatalogManager> mgr;
  CaptureGuideState guide;
};

TEST_F(CaptureGuideTest, FillsStepsInOrderAndRefillsADeletedOne) {
  EXPECT_EQ(import("a"), "st1");
  EXPECT_EQ(import("b"), "st2a");
  EXPECT_EQ(import("c"), "st2b");
  // The three steps are taken, so a fourth photo is filed on none.
  EXPECT_EQ(import("d"), "");
  EXPECT_EQ(step_of("d"), "");

  // The row stays and is merely marked as deleted, yet st2a counts as missing again and is offered
  // although the later st2b is filled.
  exec("UPDATE photos SET deleted_at = datetime('now') WHERE id = 'b'");
  auto next = next_missing_step(mgr->conn, "sc1", "s1");
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->to_json().dump(), R"({"stepId":"st2a","stepName":"Gauche","position":2})");
  EXPECT_EQ(import("e"), "st2a");
  EXPECT_EQ(step_of("b"), "");  // the deleted photo gave its step up
}

TEST_F(CaptureGuideTest, PinIsUsedOnceAndTakesTheStepFromItsHolder) {
  EXPECT_EQ(import("a"), "st1");
  EXPECT_EQ(import("b"), "st2a");
  pin("s1", "st1");
  // The pin wins over the next missing step, st2b. Photo a loses st1 and is not moved to another
  // step.
  EXPECT_EQ(import("c"), "st1");
  EXPECT_EQ(step_of("a"), "");
  EXPECT_EQ(import("d"), "st2b");  // pin gone: back to the next missing step
  // Frees st2b again, so that it is the one missing step when the loop below begins.
  exec("UPDATE photos SET scenario_step_id = NULL WHERE id = 'd'");

  // A step of another scenario or an unknown id falls back on the next missing step.
  for (const char* bad : {"other", "nope"}) {
    pin("s1", bad);
    EXPECT_EQ(import(std::string("x") + bad), "st2b") << bad;
    // An unusable pin is consumed too; it does not wait for a later photo.
    EXPECT_FALSE(guide.inner.lock_ignoring_poison()->at("s1").pinned_step_id);
    exec(std::string("UPDATE photos SET scenario_step_id = NULL WHERE id = 'x") + bad + "'");
  }
}

TEST_F(CaptureGuideTest, DisabledGuideConsumesPinAndFilesNothing) {
  pin("s1", "st2b");
  // at() throws for an unknown session, so the pin above has to create the entry first.
  guide.inner.lock_ignoring_poison()->at("s1").disabled = true;
  EXPECT_EQ(import("a"), "");
  EXPECT_FALSE(guide.inner.lock_ignoring_poison()->at("s1").pinned_step_id);
  guide.inner.lock_ignoring_poison()->at("s1").disabled = false;
  // With the pin on st2b used up while the guide was off, b goes to the first missing step.
  EXPECT_EQ(import("b"), "st1");
}

TEST_F(CaptureGuideTest, SessionWithoutScenarioKeepsItsPin) {
  pin("s0", "st2b");
  // No scenario means no step, and unlike the disabled guide this leaves the pin in place.
  EXPECT_EQ(import("a", "s0"), "");
  EXPECT_EQ(guide.inner.lock_ignoring_poison()->at("s0").pinned_step_id, "st2b");
  // A session whose scenario row is gone counts as having none.
  exec("UPDATE sessions SET scenario_id = 'gone' WHERE id = 's0'");
  auto r = catalog::find_session_scenario_id(mgr->conn, "s0");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  exec("UPDATE sessions SET scenario_id = 'sc1' WHERE id = 's0'");
  // Without the kept pin b would have gone to st1, the first step of sc1.
  EXPECT_EQ(import("b", "s0"), "st2b");
}

}  // namespace
}  // namespace zv::ingest
