/*
 * Follows a session from its parameters through creation, listing, edits, deletion and the opening
 * of its folder. Most tests seed rows directly, call one operation on the shared catalog state,
 * and then check the columns or the JSON it returns. Creation spans two stores, inserting the row
 * first and making the folders afterwards, so its failures differ in what they leave behind.
 * Several tests also pin which edits mark a session for syncing and which accept an unknown id.
 */
#include "zelvio/catalog/patients/sessions.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "patient_fixture.h"
#include "zelvio/catalog/patients/patients.h"
#include "zelvio/host/shell_open.h"

namespace zv::catalog::testing {
namespace {

// Folds success and failure into one string so that a single table can hold both outcomes.
std::string read_error(const char* text) {
  auto r = CreateSessionParams::from_json(json::parse(text));
  return r ? std::string("ok") : r.error();
}

TEST(SessionParams, ReadingRulesOfBothForms) {
  // In object form only patientId is required, and null counts as absent for the optional fields
  // tried here. In array form the fields go by position: 6 and 8 elements pass while 5 and 9 fail,
  // so the last two may be left out, although the message for 5 speaks of 8.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"patientId":"p"})", "ok"},
      {R"({"title":"t","notes":"n","classIds":["a"]})", "missing field `patientId`"},
      {R"({"patient_id":"p"})", "missing field `patientId`"},
      {R"({"patientId":"p","treatmentPhase":null,"classIds":null})", "ok"},
      {R"({"patientId":"p","classIds":[3]})", "invalid type: integer `3`, expected a string"},
      {R"({"patientId":"p","classIds":["a",null]})", "invalid type: null, expected a string"},
      {R"({"patientId":"p","classIds":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"(["p",null,null,null,null,null])", "ok"},
      {R"(["p",null,null,null,null,null,"sc",["c"]])", "ok"},
      {R"(["p",null,null,null,null])",
       "invalid length 5, expected struct CreateSessionParams with 8 elements"},
      {R"(["p",null,null,null,null,null,null,null,null])",
       "invalid length 9, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct CreateSessionParams"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(read_error(input), expected) << input;

  // Seven elements fill everything up to the scenario in position 6 and leave the class list
  // unset.
  auto p = CreateSessionParams::from_json(json::parse(R"(["p","t",null,null,null,"ortho","sc"])"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->title, "t");
  EXPECT_EQ(p->specialty_id, "ortho");
  EXPECT_EQ(p->scenario_id, "sc");
  EXPECT_FALSE(p->class_ids);
}

class SessionsTest : public PatientsTest {
 protected:
  // Uses EXPECT because the fatal ASSERT macros need a function returning void. A failed creation
  // is recorded and yields an empty id, so the test carries on.
  std::string create(CreateSessionParams p) {
    auto id = session_create(state, p);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : "";
  }
  json list(const std::string& pid) {
    auto r = session_list_by_patient(state, pid);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
};

TEST_F(SessionsTest, CreateStoresClassesSpecialityAndFolders) {
  patient("p1", "Durand", "Léa");
  CreateSessionParams p;
  p.patient_id = "p1";
  p.title = "  Bilan ";
  p.specialty_id = "ortho";
  // Entries are trimmed, then blanks and repeats are dropped: " a " and "a" merge, "" goes, and
  // ["a","b"] is stored. The title, by contrast, keeps its spaces.
  p.class_ids = std::vector<std::string>{" a ", "a", "", "b"};
  const std::string sid = create(p);
  EXPECT_EQ(sid.size(), 36u);
  EXPECT_EQ(text("SELECT class_ids FROM sessions WHERE id = ?", {sid}), R"(["a","b"])");
  EXPECT_EQ(text("SELECT title FROM sessions WHERE id = ?", {sid}), "  Bilan ");
  // Creating a session with a speciality also updates the patient's last one.
  EXPECT_EQ(text("SELECT last_specialty_id FROM patients WHERE id = 'p1'"), "ortho");
  for (const char* sub : {"raw", "proxy", "thumbs"})
    EXPECT_TRUE(fs::is_directory(media() / "patients" / "p1" / "sessions" / sid / sub)) << sub;

  // Blank or empty class lists store NULL; no speciality leaves the patient alone.
  exec("UPDATE patients SET last_specialty_id = 'endo' WHERE id = 'p1'");
  for (auto ids : {std::vector<std::string>{}, std::vector<std::string>{" ", "\t"}}) {
    CreateSessionParams q;
    q.patient_id = "p1";
    q.class_ids = ids;
    const std::string other = create(q);
    EXPECT_EQ(text("SELECT class_ids FROM sessions WHERE id = ?", {other}), std::nullopt);
  }
  EXPECT_EQ(text("SELECT last_specialty_id FROM patients WHERE id = 'p1'"), "endo");
}

TEST_F(SessionsTest, CreateFailuresSayWhatWentWrong) {
  CreateSessionParams p;
  // This id is well formed, so it gets as far as the insert, where the foreign key stops it. No
  // folder may exist afterwards, which holds because folders are made only once the row is in.
  p.patient_id = "nobody";
  auto r = session_create(state, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Erreur création session: FOREIGN KEY constraint failed");
  EXPECT_FALSE(fs::exists(media() / "patients" / "nobody"));

  patient("p1", "Durand", "Léa");
  p.patient_id = "p1";
  p.treatment_phase = "Initial";
  r = session_create(state, p);
  ASSERT_FALSE(r);
  // Only the start of the message is compared, leaving the database engine's own wording after it
  // free.
  EXPECT_EQ(r.error().rfind("Erreur création session: CHECK constraint failed", 0), 0u)
      << r.error();

  // A patient id that would climb out of the patients folder is refused before any write.
  p.treatment_phase.reset();
  for (const char* bad : {"../x", "a/b", ".."}) {
    p.patient_id = bad;
    r = session_create(state, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Identifiant de patient invalide", 0), 0u) << r.error();
  }
  // Covers all five failures so far: the unknown patient, the rejected phase and the three bad
  // ids.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM sessions"), 0);

  // The row stays when its folders cannot be made.
  write_file(media() / "patients" / "p1", "a file where the folder should be");
  p.patient_id = "p1";
  r = session_create(state, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Erreur création dossiers: ", 0), 0u) << r.error();
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM sessions WHERE patient_id = 'p1'"), 1);
}

TEST_F(SessionsTest, ListEntriesCountOnlyLiveRowsAndKnownScenarios) {
  patient("p1", "Durand", "Léa");
  // The two titles differ only in the case of the first letter, yet just the capitalised one is
  // listed as a planche. The dates put s-new first, since the list runs from newest to oldest.
  session("s-old", "p1", "Planches patient", std::nullopt, "2024-01-01 10:00:00");
  session("s-new", "p1", "planches patient", "ortho", "2024-03-01 10:00:00");
  session("s-gone", "p1", "Trashed", std::nullopt, "2024-05-01 10:00:00");
  exec("UPDATE sessions SET deleted_at = datetime('now') WHERE id = 's-gone'");
  // The class list is cleaned on reading as well: " c1 " repeats c1 once trimmed, 3 is not a
  // string and "" is blank, which leaves c1 and c2. The scenario id matches no scenario row, so it
  // is listed as null.
  exec(
      "UPDATE sessions SET scenario_id = 'no-such', is_favorite = 1, "
      "class_ids = '[\"c1\",\" c1 \",3,\"\",\"c2\"]' WHERE id = 's-new'");
  // Valid JSON that is not an array reads as an empty class list instead of failing the whole
  // listing.
  exec("UPDATE sessions SET scenario_id = 'scn_face', class_ids = '{\"a\":1}' WHERE id = 's-old'");
  exec("INSERT INTO shooting_scenarios (id, name) VALUES ('scn_face', 'Face')");
  exec(
      "INSERT INTO shooting_scenario_steps (id, scenario_id, name, position) VALUES "
      "('st1', 'scn_face', 'Face', 0), ('st2', 'scn_face', 'Profil', 1)");
  photo("ph1", "s-new");
  photo("ph2", "s-new");
  photo("ph3", "s-new");
  exec("UPDATE photos SET created_at = '2024-03-02 09:00:00' WHERE id = 'ph1'");
  // The trashed photo gets a later date than ph1 and sits on the same step, so counting it would
  // show up in the photo count and in the scenario count.
  exec(
      "UPDATE photos SET created_at = '2024-03-09 09:00:00', deleted_at = datetime('now') "
      "WHERE id = 'ph3'");
  exec("UPDATE photos SET scenario_step_id = 'st1' WHERE id IN ('ph1', 'ph2', 'ph3')");

  const json l = list("p1");
  ASSERT_EQ(l.size(), 2u) << l.dump();
  const json& fresh = l[0];
  EXPECT_EQ(fresh["id"], "s-new");
  EXPECT_EQ(fresh.size(), 18u);
  EXPECT_EQ(fresh["photosCount"], 2);
  // The expected time is queried because ph2 keeps the creation time it was inserted with.
  EXPECT_EQ(fresh["lastPhotoAddedAt"], value("SELECT MAX(created_at) FROM photos WHERE id IN "
                                             "('ph1', 'ph2')"));
  EXPECT_EQ(fresh["isFavorite"], true);
  EXPECT_EQ(fresh["scenarioId"], nullptr);
  EXPECT_EQ(fresh["classIds"], json({"c1", "c2"}));
  EXPECT_EQ(fresh["kind"], "session");
  EXPECT_EQ(fresh["specialtyId"], "ortho");
  // Scenario entries come from the steps of live photos, not from the session's own scenario id.
  // Here ph1 and ph2 on st1 give 2 photos, and both steps count although st2 has none. The older
  // session names scn_face but has no photos, so its list is empty.
  EXPECT_EQ(fresh["scenarios"], json::parse(R"([{"entryId":"s-new:scn_face","scenarioId":"scn_face",
              "scenarioName":"Face","scenarioStepCount":2,"scenarioPhotoCount":2}])"));
  const json& old = l[1];
  EXPECT_EQ(old["kind"], "planche");
  EXPECT_EQ(old["scenarioId"], "scn_face");
  EXPECT_EQ(old["classIds"], json::array());
  EXPECT_EQ(old["photosCount"], 0);
  EXPECT_EQ(old["lastPhotoAddedAt"], nullptr);
  EXPECT_EQ(old["scenarios"], json::array());
  EXPECT_EQ(old["status"], "draft");
  EXPECT_EQ(old["syncStatus"], "pending");
}

TEST_F(SessionsTest, FavouriteCompletionAndTitle) {
  patient("p1", "Durand", "Léa");
  session("s1", "p1");
  // Starting from "synced" and an old date shows what each call changes: the favourite flag renews
  // the date but leaves the sync status alone, while completion sets it back to pending.
  exec("UPDATE sessions SET sync_status = 'synced', favorited_at = '2000-01-01 00:00:00'");

  ASSERT_TRUE(session_toggle_favorite(state, "s1", true));
  EXPECT_EQ(value<std::int64_t>("SELECT is_favorite FROM sessions"), 1);
  EXPECT_NE(text("SELECT favorited_at FROM sessions"), "2000-01-01 00:00:00");
  EXPECT_EQ(value("SELECT sync_status FROM sessions"), "synced");
  ASSERT_TRUE(session_toggle_favorite(state, "s1", false));
  EXPECT_EQ(list("p1")[0]["isFavorite"], false);
  EXPECT_EQ(list("p1")[0]["favoritedAt"], nullptr);
  // An unknown id is not an error here, unlike in the title update below, which has a record to
  // return.
  EXPECT_TRUE(session_toggle_favorite(state, "unknown", true));

  ASSERT_TRUE(session_complete(state, "s1"));
  EXPECT_EQ(value("SELECT status || '/' || sync_status FROM sessions"), "completed/pending");

  // Completion left the row pending, so it is reset; otherwise the title update's own change to
  // pending could not be seen.
  exec("UPDATE sessions SET sync_status = 'synced'");
  // An empty title is stored as an empty string, not turned into null.
  auto record = session_update_title(state, "s1", "");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ((*record)["title"], "");
  EXPECT_EQ((*record)["syncStatus"], "pending");
  EXPECT_EQ((*record)["status"], "completed");
  EXPECT_EQ(record->size(), 11u);
  auto missing = session_update_title(state, "unknown", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Session non trouvée: Query returned no rows");
}

TEST_F(SessionsTest, SpecialityOfASessionAndThePatientsLastOne) {
  patient("p1", "Durand", "Léa");
  session("s1", "p1", std::nullopt, "ortho");
  exec("UPDATE patients SET last_specialty_id = 'ortho'");
  // Clearing a session's speciality does not clear the patient's last one; only a real value is
  // carried over.
  ASSERT_TRUE(session_set_specialty(state, {"s1", std::nullopt}));
  EXPECT_EQ(text("SELECT specialty_id FROM sessions"), std::nullopt);
  EXPECT_EQ(text("SELECT last_specialty_id FROM patients"), "ortho");
  // The value is not checked against a list of known specialities.
  ASSERT_TRUE(session_set_specialty(state, {"s1", "anything"}));
  EXPECT_EQ(text("SELECT specialty_id FROM sessions"), "anything");
  EXPECT_EQ(text("SELECT last_specialty_id FROM patients"), "anything");
  EXPECT_TRUE(session_set_specialty(state, {"unknown", "endo"}));
}

TEST_F(SessionsTest, DeleteTrashesTheSessionAndItsLivePhotos) {
  patient("p1", "Durand", "Léa");
  session("s1", "p1");
  photo("a", "s1");
  photo("b", "s1");
  // Photo b is already in the trash under its own root. Deleting the session must leave that root
  // and date alone, so that b stays a separate deletion from the one that takes a.
  exec("UPDATE photos SET deleted_at = '2024-01-01 00:00:00', deleted_root = 'b' WHERE id = 'b'");
  host::App app;
  int announced = 0;
  set_deletion_announcer([&](const host::App&) { ++announced; });
  ASSERT_TRUE(session_delete(app, state, "s1"));
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(value("SELECT deleted_root FROM photos WHERE id = 'a'"), "s1");
  EXPECT_EQ(value("SELECT deleted_root || ' ' || deleted_at FROM photos WHERE id = 'b'"),
            "b 2024-01-01 00:00:00");
  const std::string when = value("SELECT deleted_at FROM sessions WHERE id = 's1'");
  // Deleting again succeeds and keeps the first deletion date.
  ASSERT_TRUE(session_delete(app, state, "s1"));
  EXPECT_EQ(value("SELECT deleted_at FROM sessions WHERE id = 's1'"), when);
  // The announcer outlives the call that set it and refers to a local counter, so it is detached
  // before that counter goes out of scope.
  set_deletion_announcer(nullptr);
  EXPECT_EQ(list("p1"), json::array());
}

TEST_F(SessionsTest, RevealFolderShowsOnlyAnExistingSessionFolder) {
  ::setenv("ZELVIO_HEADLESS_OPEN", "1", 1);
  patient("p1", "Durand", "Léa");
  CreateSessionParams p;
  p.patient_id = "p1";
  const std::string sid = create(p);
  // This local hides the fixture's member of the same name for the rest of the test.
  const fs::path dir = media() / "patients" / "p1" / "sessions" / sid;
  ASSERT_TRUE(session_reveal_folder(state, sid));
  const auto requests = host::recorded_open_requests();
  ASSERT_FALSE(requests.empty());
  // Looks at the last request only, as the record may hold earlier ones.
  EXPECT_EQ(requests.back().target, dir.string());

  auto unknown = session_reveal_folder(state, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Session non trouvée: Query returned no rows");
  // The row remains when the folder is removed, so the lookup succeeds and the error names the
  // missing folder instead of the session.
  fs::remove_all(dir);
  auto gone = session_reveal_folder(state, sid);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Le dossier de session n'existe pas: " + dir.string());
}

TEST(SessionHelpers, KindAndDefaultTitle) {
  EXPECT_STREQ(session_kind_of_title("Planches exportées"), "planche");
  // The trailing space is enough to make this an ordinary session, so the title is matched
  // exactly.
  EXPECT_STREQ(session_kind_of_title("Planches patient "), "session");
  EXPECT_STREQ(session_kind_of_title(std::nullopt), "session");
  const std::string t = default_session_title();
  // Eight characters of "Session " plus ten of date make 18. The slashes at 10 and 13 split the
  // date into groups of two, two and four characters; which group is the day is not checked.
  ASSERT_EQ(t.size(), 18u) << t;
  EXPECT_EQ(t.substr(0, 8), "Session ");
  EXPECT_EQ(t[10], '/');
  EXPECT_EQ(t[13], '/');
}

TEST(SessionsClosed, EveryOperationAnswersCatalogueNotOpen) {
  // A default-built state has no catalog open. Even creation with empty parameters must report
  // that, not a complaint about the patient id.
  CatalogState closed;
  EXPECT_EQ(session_list_by_patient(closed, "p").error(), kCatalogNotOpen);
  EXPECT_EQ(session_complete(closed, "s").error(), kCatalogNotOpen);
  EXPECT_EQ(session_create(closed, {}).error(), kCatalogNotOpen);
}

}  // namespace
}  // namespace zv::catalog::testing
