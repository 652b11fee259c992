/*
 * Checks clinical cases from creation to deletion, with most of the weight on their photo lists,
 * which may name photos this catalogue does not hold. Three views of a list are compared: the raw
 * column, the full ids from clinical_case_photo_ids, and what clinical_case_get shows, which
 * leaves out photos without a row. An update has to keep the hidden ids it was never shown, while
 * dropping those that the caller left out or that were deleted here. The remaining tests cover the
 * order of checks, damaged lists, tombstones and the JSON forms of the parameters.
 */
#include "zelvio/catalog/patients/clinical_cases.h"

#include <gtest/gtest.h>

#include "patient_fixture.h"

namespace zv::catalog::testing {
namespace {

// A case id in the form of replicated rows: "case_" and a hyphenated UUID.
constexpr const char* kHyphenated = "case_0f8e6b9a-3c2d-4e1f-9a8b-7c6d5e4f3a2b";

// Photos a, b and c are the ones held here; another id in a test, such as "ghost" or "u", has no
// row unless the test adds one.
class ClinicalCasesTest : public PatientsTest {
 protected:
  void SetUp() override {
    PatientsTest::SetUp();
    patient("p1", "A", "B");
    session("s1", "p1");
    for (const char* id : {"a", "b", "c"}) photo(id, "s1");
  }
  // On failure returns an empty id after recording the error, since ASSERT is not usable in a
  // function with a result.
  std::string create(const std::string& title, const std::vector<std::string>& photos,
                     const std::string& speciality = "ortho") {
    auto r = clinical_case_create(state, {title, speciality, photos});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : "";
  }
  json get(const std::string& id) {
    auto r = clinical_case_get(state, id);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
  json update(UpdateClinicalCaseParams p) {
    auto r = clinical_case_update(state, p);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
  // Reads the column as stored, including the ids that get() hides.
  std::string stored(const std::string& id) {
    return value("SELECT photo_ids FROM clinical_cases WHERE id = ?", {id});
  }
  // Bypasses the cleaning done at creation, so damaged lists and hyphenated ids can be set up. The
  // fixed 2020 times make a later write visible in updated_at.
  void insert_case(const std::string& id, const std::string& photo_ids) {
    exec(
        "INSERT INTO clinical_cases (id, title, specialty_id, photo_ids, created_at, "
        "updated_at) VALUES (?, 'T', 'ortho', ?, '2020-01-01 00:00:00', '2020-01-01 00:00:00')",
        {id, photo_ids});
  }
};

TEST_F(ClinicalCasesTest, CreateCleansItsInputAndChecksInOrder) {
  // Ids are trimmed, emptied and deduplicated in the order given. "A" stays beside "a" because
  // case matters, and although no such photo exists.
  const std::string id = create("  Cas A ", {" a ", "b", "", "a", "A"});
  // 37 is the 5 characters of "case_" plus 32 without hyphens; the replicated form is longer by
  // its four hyphens.
  EXPECT_EQ(id.size(), 37u);
  EXPECT_EQ(id.rfind("case_", 0), 0u);
  EXPECT_EQ(id.find('-'), std::string::npos);
  EXPECT_EQ(stored(id), R"(["a","b","A"])");
  EXPECT_EQ(value("SELECT title FROM clinical_cases WHERE id = ?", {id}), "Cas A");

  struct Case {
    CreateClinicalCaseParams p;
    const char* expected;
  };
  // Each entry is also wrong in what is checked later, so its message shows the order: title, then
  // photos, then speciality.
  const Case cases[] = {
      {{" ", "", {}}, "Le titre du cas clinique ne peut pas être vide"},
      {{"T", " ", {" ", ""}}, "Un cas clinique doit contenir au moins une photo"},
      {{"T", "\u3000", {"a"}}, "Une spécialité est requise"},
  };
  for (const auto& c : cases) EXPECT_EQ(clinical_case_create(state, c.p).error(), c.expected);
  // The one row is the case created at the top; the refused calls added none.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM clinical_cases"), 1);
}

TEST_F(ClinicalCasesTest, ReadingShowsOnlyPhotosHeldHere) {
  const std::string id = create("Cas", {"a", "ghost", "b"});
  const json c = get(id);
  EXPECT_EQ(c["photoIds"], json({"a", "b"}));
  EXPECT_EQ(c["specialtyId"], "ortho");
  EXPECT_EQ(c.size(), 6u);
  // Unlike clinical_case_get, this gives the ids of photos not held here as well.
  auto all = clinical_case_photo_ids(db(), id);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, (std::vector<std::string>{"a", "ghost", "b"}));

  // The number and the null are skipped, "ghost" is hidden, and the stored order of the rest is
  // kept.
  insert_case(kHyphenated, R"(["c", 5, null, "ghost", "a"])");
  EXPECT_EQ(get(kHyphenated)["photoIds"], json({"c", "a"}));
  auto missing = clinical_case_get(state, "case_nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cas clinique non trouvé: Query returned no rows");
}

TEST_F(ClinicalCasesTest, ListCountsHeldPhotosAndFiltersBySpeciality) {
  insert_case(kHyphenated, R"(["a","b","gone"])");
  // A list that cannot be parsed counts as zero photos and must not make the whole listing fail.
  insert_case("case_damaged", "{not json");
  exec(
      "UPDATE clinical_cases SET created_at = '2021-01-01 00:00:00', specialty_id = NULL "
      "WHERE id = 'case_damaged'");
  exec("UPDATE photos SET deleted_at = datetime('now') WHERE id = 'b'");  // still counts
  auto all = clinical_case_list(state, std::nullopt);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 2u);
  // The damaged case has the later creation time, so it comes first.
  EXPECT_EQ((*all)[0]["id"], "case_damaged");
  EXPECT_EQ((*all)[0]["photosCount"], 0);
  EXPECT_EQ((*all)[0]["specialtyId"], nullptr);
  EXPECT_EQ((*all)[1]["id"], kHyphenated);
  EXPECT_EQ((*all)[1]["photosCount"], 2);
  EXPECT_EQ((*all)[1].size(), 6u);

  auto ortho = clinical_case_list(state, std::string("ortho"));
  ASSERT_TRUE(ortho) << ortho.error();
  EXPECT_EQ(ortho->size(), 1u);
  // An empty string is a filter that matches nothing, not the absence of a filter; the case with a
  // NULL speciality does not match it either.
  EXPECT_EQ(clinical_case_list(state, std::string(""))->size(), 0u);
  // The third argument is a JSON array of case ids that narrows the result to those cases.
  auto listed = query_clinical_cases(db(), std::nullopt, std::string(R"(["case_damaged"])"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 1u);
}

TEST_F(ClinicalCasesTest, UpdateKeepsPhotosNotReceivedYet) {
  // u has no photo row and no tombstone; t was deleted here; b is present and left out.
  insert_case(kHyphenated, R"(["a","u","b","t"])");
  exec("INSERT INTO sync_tombstones (table_name, record_id) VALUES ('photos', 't')");
  const json after =
      update({kHyphenated, std::nullopt, std::nullopt, std::vector<std::string>{"c", " a "}});
  // The received ids come first in their new order, then those kept from the old list. Here "u" is
  // kept as unknown, "b" goes because it is held and was left out, and "t" goes because of its
  // tombstone.
  EXPECT_EQ(stored(kHyphenated), R"(["c","a","u"])");
  EXPECT_EQ(after["photoIds"], json({"c", "a"}));
  EXPECT_NE(after["updatedAt"], "2020-01-01 00:00:00");

  // The same values again write nothing; a new order is a change.
  exec("UPDATE clinical_cases SET updated_at = '2020-01-01 00:00:00'");
  // The comparison is made after trimming and after adding the kept ids back: "c","a" becomes
  // "c","a","u" and equals the stored list.
  EXPECT_EQ(update({kHyphenated, " T ", "ortho", std::vector<std::string>{"c", "a"}})["updatedAt"],
            "2020-01-01 00:00:00");
  EXPECT_EQ(update({kHyphenated, std::nullopt, std::nullopt, std::nullopt})["updatedAt"],
            "2020-01-01 00:00:00");
  update({kHyphenated, std::nullopt, std::nullopt, std::vector<std::string>{"a", "c"}});
  EXPECT_EQ(stored(kHyphenated), R"(["a","c","u"])");
}

TEST_F(ClinicalCasesTest, UpdateChecksInOrderAndWritesNothingOnFailure) {
  const std::string id = create("Cas", {"a"});
  struct Case {
    UpdateClinicalCaseParams p;
    const char* expected;
  };
  // Unlike creation, an update checks the speciality before the photos, and the existence of the
  // case before either.
  const Case cases[] = {
      {{"case_nope", "", std::nullopt, std::nullopt}, "Ce cas clinique n'existe plus"},
      {{id, " ", " ", std::vector<std::string>{}},
       "Le titre du cas clinique ne peut pas être vide"},
      {{id, "T", " ", std::vector<std::string>{}}, "Une spécialité est requise"},
      {{id, "T", "endo", std::vector<std::string>{" "}},
       "Un cas clinique doit contenir au moins une photo"},
  };
  for (const auto& c : cases) EXPECT_EQ(clinical_case_update(state, c.p).error(), c.expected);
  // The title, speciality and list are compared together, so a partial write by one of the refused
  // calls would show.
  EXPECT_EQ(value("SELECT title || '|' || specialty_id || '|' || photo_ids FROM clinical_cases"),
            R"(Cas|ortho|["a"])");
}

TEST_F(ClinicalCasesTest, UpdateWithoutAPhotoListLeavesADamagedListAlone) {
  insert_case(kHyphenated, "[\"a\", broken");
  const json after = update({kHyphenated, "Nouveau titre", std::nullopt, std::nullopt});
  EXPECT_EQ(after["title"], "Nouveau titre");
  // The damaged text reads as an empty list, but reading it so must not lead to its being written
  // back.
  EXPECT_EQ(after["photoIds"], json::array());
  EXPECT_EQ(stored(kHyphenated), "[\"a\", broken");

  // An explicit list replaces it.
  update({kHyphenated, std::nullopt, std::nullopt, std::vector<std::string>{"b"}});
  // Nothing could be read from the damaged text, so no old id is carried over, not even the
  // visible "a".
  EXPECT_EQ(stored(kHyphenated), R"(["b"])");
}

TEST_F(ClinicalCasesTest, DeleteAcceptsBothIdFormsAndUnknownIds) {
  const std::string id = create("Cas", {"a"});
  insert_case(kHyphenated, R"(["a"])");
  for (const std::string& c : {id, std::string(kHyphenated), std::string("case_nope")})
    EXPECT_TRUE(clinical_case_delete(state, c)) << c;
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM clinical_cases"), 0);
  // The unknown id succeeds without leaving a tombstone, so three calls give two.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM sync_tombstones WHERE table_name = "
                                "'clinical_cases'"),
            2);
  // Deleting a case leaves its photos in place.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM photos"), 3);
}

TEST(ClinicalCaseParams, RecordsInBothForms) {
  EXPECT_EQ(
      CreateClinicalCaseParams::from_json(json::parse(R"({"title":"T","photoIds":[]})")).error(),
      "missing field `specialtyId`");
  // A null field is not a missing one: the error is about its type.
  EXPECT_EQ(CreateClinicalCaseParams::from_json(
                json::parse(R"({"title":"T","specialtyId":null,"photoIds":[]})"))
                .error(),
            "invalid type: null, expected a string");
  EXPECT_EQ(CreateClinicalCaseParams::from_json(
                json::parse(R"({"title":"T","specialtyId":"s","photoIds":["a",1]})"))
                .error(),
            "invalid type: integer `1`, expected a string");
  // The array form lists the fields by position. Too few elements and too many have different
  // messages.
  EXPECT_EQ(CreateClinicalCaseParams::from_json(json::parse(R"(["T","s"])")).error(),
            "invalid length 2, expected struct CreateClinicalCaseParams with 3 elements");
  EXPECT_EQ(UpdateClinicalCaseParams::from_json(json::parse(R"(["c",null,null,null,1])")).error(),
            "invalid length 5, expected fewer elements in array");
  // In an update null means "leave unchanged", so the title and the photo list come back empty
  // while the speciality is set.
  auto u = UpdateClinicalCaseParams::from_json(json::parse(R"(["c",null,"s",null])"));
  ASSERT_TRUE(u) << u.error();
  EXPECT_FALSE(u->title);
  EXPECT_EQ(u->specialty_id, "s");
  EXPECT_FALSE(u->photo_ids);
}

}  // namespace
}  // namespace zv::catalog::testing
