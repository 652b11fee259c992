/*
 * Pins down how names are folded, how a date prefix is read and how patients are looked up by
 * name. The folding and date tests are tables of input and expected output. The lookup tests
 * insert rows through the PatientsTest fixture and compare the returned ids in order, so ranking
 * is checked along with membership.
 */
#include "zelvio/catalog/patients/name_matching.h"

#include <gtest/gtest.h>

#include "patient_fixture.h"

namespace zv::catalog::testing {
namespace {

TEST(FoldName, FoldsCaseAccentsAndSeparators) {
  // Spaces, hyphens, dashes, full stops and apostrophes count as separators: a run of them becomes
  // one space and the ends are trimmed. A comma is kept, and JeanPierre stays one word because
  // nothing separates its parts.
  const std::pair<const char*, const char*> cases[] = {
      {"  Jean-Pierre  O'Brien ", "jean pierre o brien"},
      {"JEAN\u2013PIERRE", "jean pierre"},
      {"Jean.Pierre", "jean pierre"},
      {"jean pierre", "jean pierre"},
      {"JeanPierre", "jeanpierre"},
      {"Müller", "muller"},
      {"MU\u0308LLER", "muller"},  // already decomposed
      {"MULLER", "muller"},
      {"Straße", "strasse"},
      {"STRA\u1E9EE", "strasse"},
      {"Lætitia", "laetitia"},
      {"LÆTITIA", "laetitia"},
      {"Œuvray", "oeuvray"},
      {"Dupont, Jr", "dupont, jr"},
      {"Éloïse", "eloise"},
      {"Søren Łukasz", "søren łukasz"},  // letters without a decomposition stay
      {"D\u2019Amour`s\u00B4x\u02BCy\u2010z", "d amour s x y z"},
      {"\u00A0\t-\u0301'", ""},  // only separators and marks
      {"", ""},
      {"\u1100\u1161", "\u1100\u1161"},
      {"\uAC00", "\u1100\u1161"},  // Hangul syllables decompose into their jamo
      {"ÅSA\u3000Öberg", "asa oberg"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fold_name(in), out) << in;
}

TEST(FoldName, IsoDatePrefix) {
  using O = std::optional<std::string>;
  // After leading blanks, U+00A0 included, only the digit shape 4-2-2 counts. The calendar is not
  // consulted, so 1980-13-45 passes while 1980-5-12 does not.
  const std::pair<O, O> cases[] = {
      {O("1980-05-12"), O("1980-05-12")},
      {O("  1980-05-12T08:30:00 "), O("1980-05-12")},
      {O("1980-05-12 00:00"), O("1980-05-12")},
      {O("1980-13-45"), O("1980-13-45")},
      {O("12/05/1980"), std::nullopt},
      {O("1980-5-12"), std::nullopt},
      {O("1980-05-1"), std::nullopt},
      {O("\u00A01980-05-12"), O("1980-05-12")},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(parse_iso_date_prefix(in), out) << in.value_or("none");
}

class NameMatching : public PatientsTest {
 protected:
  // Keeps the order of the answer. A failed lookup is recorded as a test failure and then gives an
  // empty list, so it cannot pass for an expected empty answer.
  std::vector<std::string> match(const std::string& nom, const std::string& prenom,
                                 const std::optional<std::string>& date, bool candidates) {
    auto r = match_patients_by_name(db(), nom, prenom, date, candidates);
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> ids;
    if (r)
      for (const auto& c : *r) ids.push_back(c.id);
    return ids;
  }
};

using Ids = std::vector<std::string>;

TEST_F(NameMatching, CandidatesAreRankedByNamesThenDate) {
  // Rows go in from worst to best expected rank, so insertion order cannot satisfy the check.
  patient("d3", "Martin", "Paul", "1975-01-01");
  patient("c2", "MARTIN", "Pierre", "1980-05-12");
  patient("b1", "Martin", "Paul");
  patient("a0", "martin", "paul", "1980-05-12 00:00");
  patient("x", "Durand", "Jacques", "1980-05-12");
  patient("demo", "Martin", "Paul", "1980-05-12", 1);
  patient("gone", "Martin", "Paul", "1980-05-12");
  exec("UPDATE patients SET deleted_at = datetime('now') WHERE id = 'gone'");

  // a0 agrees on names and date, b1 has no date, c2 has the date but another first name, and d3
  // has a conflicting date, which puts it behind c2 despite its equal names.
  EXPECT_EQ(match("Martin", "Paul", "1980-05-12", true), (Ids{"a0", "b1", "c2", "d3"}));
  // Exact mode answers demonstration patients, and with a date only the same date.
  EXPECT_EQ(match("Martin", "Paul", "1980-05-12", false), (Ids{"a0", "demo"}));
  // A blank date works like no date at all, so b1 and d3 come in too.
  EXPECT_EQ(match("Martin", "Paul", "  ", false), (Ids{"a0", "b1", "d3", "demo"}));
  // A date that has no YYYY-MM-DD prefix keeps nobody in exact mode.
  EXPECT_EQ(match("Martin", "Paul", "12/05/1980", false), Ids{});
  // Both names fold to nothing here, and that must match nobody rather than everybody.
  EXPECT_EQ(match("", " - ", std::nullopt, true), Ids{});

  auto full = match_patients_by_name(db(), "Martin", "Paul", std::string("1980-05-12"), true);
  ASSERT_TRUE(full);
  const auto& c = (*full)[2];
  EXPECT_FALSE(c.same_names);
  EXPECT_EQ(c.date_relation, DateRelation::Same);
  // The insert sets neither timestamp, so both are taken from the record; the rest of the text
  // fixes key order and nulls.
  EXPECT_EQ(dump_compact(c.to_json()),
            R"({"id":"c2","nom":"MARTIN","prenom":"Pierre","dateNaissance":"1980-05-12",)"
            R"("email":null,"telephone":null,"externalId":null,"externalSystem":"manual",)"
            R"("syncStatus":"pending","createdAt":")" +
                *c.created_at + R"(","updatedAt":")" + *c.updated_at +
                R"(","sameNames":false,"dateRelation":"same","sessionCount":0,"photoCount":0})");
  EXPECT_EQ(date_relation_text((*full)[3].date_relation), std::string("different"));
}

TEST_F(NameMatching, FoldedNamesAgreeAndTiesGoByFoldedNameThenId) {
  patient("z", "Müller", "Lætitia");
  patient("y", "MULLER", "Laetitia");
  patient("k", "Muller", "Laetitia-Ann");
  patient("j", "Jean-Pierre", "Straße");
  patient("i", "jean pierre", "STRASSE");
  patient("h", "JeanPierre", "Strasse");
  // y and z fold to the same names, so the id decides although z was inserted first. k folds to
  // "laetitia ann" and drops out.
  EXPECT_EQ(match("muller", "laetitia", std::nullopt, false), (Ids{"y", "z"}));
  // h folds to "jeanpierre" without a space, which is not even a candidate.
  EXPECT_EQ(match("JEAN\u2013PIERRE", "strasse", std::nullopt, true), (Ids{"i", "j"}));
}

TEST_F(NameMatching, CountsLeaveTrashedSessionsAndPhotosOut) {
  patient("p", "Roux", "Ana");
  session("s1", "p");
  session("s2", "p");
  session("s3", "p");
  photo("f1", "s1");
  photo("f2", "s1");
  photo("f3", "s2");
  photo("f4", "s3");
  exec("UPDATE photos SET deleted_at = datetime('now') WHERE id = 'f2'");
  exec("UPDATE sessions SET deleted_at = datetime('now') WHERE id = 's3'");
  auto r = match_patients_by_name(db(), "Roux", "Ana", std::nullopt, false);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  // s3 is in the trash, leaving s1 and s2.
  EXPECT_EQ((*r)[0].session_count, 2);
  // f1 and f3 remain: f2 is trashed itself, and f4 is not but belongs to the trashed s3.
  EXPECT_EQ((*r)[0].photo_count, 2);
  EXPECT_EQ((*r)[0].date_relation, DateRelation::Missing);
}

}  // namespace
}  // namespace zv::catalog::testing
