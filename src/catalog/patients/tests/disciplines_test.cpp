#include "zelvio/catalog/disciplines.h"

#include <gtest/gtest.h>

#include "patient_fixture.h"
#include "zelvio/catalog/sessions.h"

namespace zv::catalog::testing {
namespace {

class SpecialitiesTest : public PatientsTest {
 protected:
  json list() {
    auto r = specialty_list(state);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
  json create(const std::string& label, const std::optional<std::string>& on_archived = {},
              std::optional<std::int32_t> sort_order = {}) {
    auto r = specialty_create(state, {label, "#123456", sort_order, on_archived});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
  std::string create_error(const std::string& label, const std::string& color = "#123456") {
    auto r = specialty_create(state, {label, color, std::nullopt, std::nullopt});
    return r ? "ok" : r.error();
  }
  json remove(const std::string& id) {
    auto r = specialty_delete(state, id);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
};

TEST_F(SpecialitiesTest, NewCatalogueListsTheNineBuiltInSpecialities) {
  const json l = list();
  std::vector<std::string> ids;
  for (const auto& s : l) ids.push_back(s["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"ortho", "implanto", "esthetique", "endo", "paro",
                                           "proth", "conserv", "chir", "radios"}));
  EXPECT_EQ(l[2]["label"], "Esthétique");
  EXPECT_EQ(l[8]["sortOrder"], 8);
  EXPECT_EQ(l[0]["color"], "#7C9CFF");
  EXPECT_EQ(l[0]["isArchived"], false);
  EXPECT_EQ(l[0].size(), 10u);
}

TEST_F(SpecialitiesTest, ListCountsEverySessionNamingItAndSortsByOrderThenLabel) {
  patient("p1", "A", "B");
  patient("p2", "C", "D");
  session("s1", "p1", std::nullopt, "endo");
  session("s2", "p1", std::nullopt, "endo");
  session("s3", "p2", std::nullopt, "endo");
  exec("UPDATE sessions SET is_favorite = 1 WHERE id IN ('s1', 's3')");
  exec("UPDATE sessions SET deleted_at = datetime('now') WHERE id = 's3'");
  exec("UPDATE specialities SET is_archived = 1 WHERE id = 'chir'");
  exec("UPDATE specialities SET deleted_at = datetime('now') WHERE id = 'paro'");
  exec("UPDATE specialities SET sort_order = 3 WHERE id IN ('ortho', 'radios')");
  exec("UPDATE specialities SET label = 'autres' WHERE id = 'radios'");
  const json l = list();
  std::vector<std::string> ids;
  for (const auto& s : l) ids.push_back(s["id"]);
  // Equal sort orders: byte order of the labels, capitals first.
  EXPECT_EQ(ids, (std::vector<std::string>{"implanto", "esthetique", "endo", "ortho", "radios",
                                           "proth", "conserv"}));
  const json& endo = l[2];
  EXPECT_EQ(endo["patientCount"], 2);
  EXPECT_EQ(endo["sessionCount"], 3);
  EXPECT_EQ(endo["favoriteCount"], 2);
}

TEST_F(SpecialitiesTest, CreateChecksLabelColourAndFoldedNames) {
  CatalogState closed;
  EXPECT_EQ(specialty_create(closed, {" \u00a0 ", "#zz", {}, {}}).error(),
            "Le nom de la spécialité ne peut pas être vide");
  const char* colour = "Couleur invalide (attendu: #RRGGBB)";
  for (const char* bad : {"#123", "#1234567", "1234567", ""})
    EXPECT_EQ(specialty_create(closed, {"X", bad, {}, {}}).error(), colour) << bad;
  EXPECT_EQ(specialty_create(closed, {"X", "#12345G", {}, {}}).error(), kCatalogNotOpen);

  EXPECT_EQ(create_error("  ORTHODONTIE "), "Une spécialité avec ce nom existe déjà");
  EXPECT_EQ(create_error("dentisterie-conservatrice"), "Une spécialité avec ce nom existe déjà");

  const json made = create("  Pédodontie ");
  EXPECT_EQ(made["label"], "Pédodontie");
  EXPECT_EQ(made["sortOrder"], 9);
  EXPECT_EQ(made["revived"], false);
  EXPECT_EQ(made["sessionCount"], 0);
  const std::string id = made["id"];
  EXPECT_EQ(id.size(), 37u);
  EXPECT_EQ(id.rfind("spec_", 0), 0u);
  EXPECT_EQ(id.find('-'), std::string::npos);

  // The next sort order counts archived and marked-deleted rows; a given one is taken as it is.
  exec("UPDATE specialities SET sort_order = 40, deleted_at = datetime('now') WHERE id = 'chir'");
  EXPECT_EQ(create("Occlusodontie")["sortOrder"], 41);
  EXPECT_EQ(create("Gnathologie", std::nullopt, 2)["sortOrder"], 2);
  // A marked-deleted row no longer holds its name.
  EXPECT_EQ(create("Chirurgie orale")["revived"], false);
}

TEST_F(SpecialitiesTest, CreatingTheNameOfAnArchivedSpecialityBringsItBack) {
  exec("UPDATE specialities SET is_archived = 1 WHERE id IN ('proth', 'endo')");
  const json revived = create("prothese");
  EXPECT_EQ(revived["id"], "proth");
  EXPECT_EQ(revived["label"], "Prothèse");
  EXPECT_EQ(revived["color"], "#94A3B8");
  EXPECT_EQ(revived["sortOrder"], 5);
  EXPECT_EQ(revived["revived"], true);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM specialities"), 9);

  patient("p1", "A", "B");
  for (const char* s : {"s1", "s2", "s3"}) session(s, "p1", std::nullopt, "endo");
  const json choice = create("ENDODONTIE");
  EXPECT_EQ(choice, json({{"needsChoice", true}, {"label", "Endodontie"}, {"sessionCount", 3}}));
  EXPECT_EQ(value<std::int64_t>("SELECT is_archived FROM specialities WHERE id = 'endo'"), 1);
  EXPECT_EQ(create("Endodontie", "Restore")["needsChoice"], true);  // exact words only

  const json restored = create("Endodontie", "restore");
  EXPECT_EQ(restored["revived"], true);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM sessions WHERE specialty_id = 'endo'"), 3);

  exec("UPDATE specialities SET is_archived = 1 WHERE id = 'endo'");
  EXPECT_EQ(create("endodontie", "empty")["revived"], true);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM sessions WHERE specialty_id = 'endo'"), 0);
}

TEST_F(SpecialitiesTest, RenameAllowsItsOwnVariantButNoOtherName) {
  ASSERT_TRUE(specialty_rename(state, {"ortho", " ORTHODONTIE "}));
  EXPECT_EQ(value("SELECT label FROM specialities WHERE id = 'ortho'"), "ORTHODONTIE");
  exec("UPDATE specialities SET is_archived = 1 WHERE id = 'chir'");
  EXPECT_EQ(specialty_rename(state, {"ortho", "chirurgie  orale"}).error(),
            "Une spécialité avec ce nom existe déjà");
  EXPECT_EQ(specialty_rename(state, {"ortho", "\t"}).error(),
            "Le nom de la spécialité ne peut pas être vide");
  EXPECT_TRUE(specialty_rename(state, {"unknown", "Libre"}));
}

TEST_F(SpecialitiesTest, DeleteArchivesWhatIsStillNamed) {
  patient("p1", "A", "B");
  session("s1", "p1", std::nullopt, "endo");
  exec("UPDATE sessions SET deleted_at = datetime('now')");
  EXPECT_EQ(remove("endo"), json({{"archived", true}, {"sessionsAffected", 1}}));
  EXPECT_EQ(value("SELECT specialty_id FROM sessions"), "endo");

  // Clinical cases and capture scenarios keep their speciality too.
  exec("INSERT INTO clinical_cases (id, title, specialty_id) VALUES ('case_1', 'C', 'paro')");
  EXPECT_EQ(remove("paro"), json({{"archived", true}, {"sessionsAffected", 0}}));
  ASSERT_GT(value<std::int64_t>("SELECT COUNT(*) FROM shooting_scenarios WHERE specialty_id = "
                                "'ortho'"),
            0);
  EXPECT_EQ(remove("ortho")["archived"], true);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM specialities WHERE is_archived = 1"), 3);

  EXPECT_EQ(remove("chir"), json({{"archived", false}, {"sessionsAffected", 0}}));
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM specialities WHERE id = 'chir'"), 0);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM sync_tombstones WHERE table_name = "
                                "'specialities' AND record_id = 'chir'"),
            1);
  EXPECT_EQ(remove("unknown"), json({{"archived", false}, {"sessionsAffected", 0}}));
}

TEST_F(SpecialitiesTest, SessionsOfASpecialityLeaveTheTrashAndTheUnfiledOut) {
  patient("p1", "Martin", "Zoé", "2010-04-04");
  patient("p2", "Gone", "X");
  session("s1", "p1", "Premier", "ortho", "2024-01-01 10:00:00");
  session("s2", "p1", std::nullopt, "ortho", "2024-02-01 10:00:00");
  session("s3", "p1", "Sans spé", std::nullopt, "2024-03-01 10:00:00");
  session("s4", "p1", "Endo", "endo", "2024-04-01 10:00:00");
  session("s5", "p2", "Trashed patient", "ortho", "2024-05-01 10:00:00");
  exec("UPDATE patients SET deleted_at = datetime('now') WHERE id = 'p2'");
  photo("ph1", "s1");
  photo("ph2", "s1");
  exec("UPDATE photos SET captured_at_exif = '2023-12-31 08:00:00' WHERE id = 'ph1'");
  exec(
      "UPDATE photos SET created_at = '2023-11-01 08:00:00', deleted_at = datetime('now') "
      "WHERE id = 'ph2'");

  auto all = list_sessions_by_specialty(state, std::nullopt);
  ASSERT_TRUE(all) << all.error();
  std::vector<std::string> ids;
  for (const auto& s : *all) ids.push_back(s["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"s4", "s2", "s1"}));

  auto ortho = list_sessions_by_specialty(state, std::string("ortho"));
  ASSERT_TRUE(ortho) << ortho.error();
  ASSERT_EQ(ortho->size(), 2u);
  const json& first = (*ortho)[1];
  EXPECT_EQ(first.size(), 13u);
  EXPECT_EQ(first["photosCount"], 1);
  EXPECT_EQ(first["sessionsCount"], 2);
  EXPECT_EQ(first["lastPhotoAt"], "2023-12-31 08:00:00");
  EXPECT_EQ(first["patientDateNaissance"], "2010-04-04");
  EXPECT_EQ(first["scenarioId"], nullptr);
  EXPECT_EQ((*ortho)[0]["title"], nullptr);
  EXPECT_EQ((*ortho)[0]["lastPhotoAt"], nullptr);

  sql::Db& d = db();
  auto listed = query_sessions_by_specialty(d, std::nullopt, std::string(R"(["s1","s4","s5"])"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 2u);
}

TEST(SpecialityParams, ArrayFormsAndMissingFields) {
  auto three = CreateSpecialityParams::from_json(json::parse(R"(["L","#000000",null])"));
  ASSERT_TRUE(three) << three.error();
  EXPECT_FALSE(three->sort_order);
  EXPECT_EQ(CreateSpecialityParams::from_json(json::parse(R"(["L","#000000"])")).error(),
            "invalid length 2, expected struct CreateSpecialityParams with 4 elements");
  EXPECT_EQ(CreateSpecialityParams::from_json(json::parse(R"({"color":"#000000"})")).error(),
            "missing field `label`");
  EXPECT_EQ(CreateSpecialityParams::from_json(
                json::parse(R"({"label":"L","color":"#000000","sortOrder":2147483648})"))
                .error(),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(RenameSpecialityParams::from_json(json::parse(R"(["id"])")).error(),
            "invalid length 1, expected struct RenameSpecialityParams with 2 elements");
  auto cleared = SetSessionSpecialtyParams::from_json(json::parse(R"(["s1",null])"));
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_FALSE(cleared->specialty_id);
}

}  // namespace
}  // namespace zv::catalog::testing
