/*
 * Checks the home search from the outside, through home_search and its JSON groups, and from the
 * inside, through the candidate set it keeps between searches. The central method is comparison:
 * after writes, the kept candidates or the answers must equal those of a reading made afresh from
 * the same file. Counters of builds and in-place updates show whether the kept set was reused,
 * since the answers alone cannot tell. Sets hold their texts as indexes, so lines_of spells them
 * out before two sets are compared. The catalogue seeded by the HomeSearch fixture underlies
 * nearly the whole file, and its dates fix the expected orders.
 */
#include "zelvio/catalog/patients/home_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "home_search_cache.h"
#include "patient_fixture.h"
#include "zelvio/catalog/patients/patients.h"
#include "zelvio/catalog/patients/sessions.h"

namespace zv::catalog::testing {
namespace {

using Ids = std::vector<std::string>;

// Case and accents are folded away, and hyphens, dots, spaces and both kinds of apostrophe split
// words. A query of separators alone leaves no token at all, which the search treats like an empty
// query.
TEST(HomeSearchTokens, FoldedWordsWithoutSeparators) {
  EXPECT_EQ(home_search_tokens("anne-sophie"), (Ids{"anne", "sophie"}));
  EXPECT_EQ(home_search_tokens("  AURÈLE   Tavernel"), (Ids{"aurele", "tavernel"}));
  EXPECT_EQ(home_search_tokens(" - . ' \u2019 "), Ids{});
}

class HomeSearch : public PatientsTest {
 protected:
  // Dates run against the ids on purpose: newest first, p1's sessions are s2, s3, s1. The newest
  // rows are the ones that must stay out of the session results: \"plain\" has no speciality,
  // \"trashed\" is in the trash and \"s-gone\" belongs to a trashed patient. If one slipped in, it
  // would show at the head of a list.
  void SetUp() override {
    PatientsTest::SetUp();
    patient("p1", "Tavernel", "Aurèle");
    patient("p2", "Baudry", "Éloïse");
    patient("gone", "Tavernel", "Aurèle");
    session("s1", "p1", std::string("Bilan"), std::string("ortho"), "2024-01-01 10:00:00");
    session("s2", "p1", std::nullopt, std::string("ortho"), "2024-01-03 10:00:00");
    session("s3", "p1", std::string("Contrôle"), std::string("paro"), "2024-01-02 10:00:00");
    session("s4", "p2", std::string("Anne-Sophie"), std::string("ortho"), "2024-01-04 10:00:00");
    session("plain", "p1", std::string("Sans spécialité"), std::nullopt, "2024-01-05 10:00:00");
    session("trashed", "p1", std::string("Bilan"), std::string("ortho"), "2024-01-06 10:00:00");
    session("s-gone", "gone", std::string("Bilan"), std::string("ortho"), "2024-01-07 10:00:00");
    exec("UPDATE sessions SET deleted_at = datetime('now') WHERE id = 'trashed'");
    exec("UPDATE patients SET deleted_at = datetime('now') WHERE id = 'gone'");
  }

  // Without a kind the answer holds the three groups; with one it holds that group alone. As in
  // the evolution tests, an error is reported and a null json returned.
  json search(const std::string& query, std::optional<std::string> kind = std::nullopt,
              std::optional<std::string> specialty = std::nullopt,
              std::optional<std::uint64_t> offset = std::nullopt,
              std::optional<std::uint64_t> limit = std::nullopt) {
    auto r = home_search(state, HomeSearchQuery{query, specialty, kind, offset, limit});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
  // A scenario item stands for a session and scenario pair, such as \"plain:scA\", so its entryId
  // is taken ahead of any id.
  Ids ids(const json& group) {
    Ids out;
    for (const auto& item : group["items"])
      out.push_back(item.contains("entryId") ? item["entryId"] : item["id"]);
    return out;
  }
};

// Compared as text rather than as json, so that key order and the absence of blanks count too.
TEST_F(HomeSearch, NothingToLookForGivesEmptyGroupsInKeyOrder) {
  EXPECT_EQ(dump_compact(search("")),
            R"({"cases":{"items":[],"total":0},"scenarios":{"items":[],"total":0},)"
            R"("sessions":{"items":[],"total":0}})");
  EXPECT_EQ(dump_compact(search(" -.' ", std::string("cases"))),
            R"({"cases":{"items":[],"total":0}})");
}

TEST_F(HomeSearch, SessionsMatchTheirTitleAndPatientNamesInAnyOrder) {
  // \"avern\" lies in the middle of \"tavernel\": a word matches anywhere inside a text, not just
  // at its start.
  for (const char* q : {"tavernel aurele", "aurele tavernel", "AURÈLE", "avern"})
    EXPECT_EQ(ids(search(q, std::string("sessions"))["sessions"]), (Ids{"s2", "s3", "s1"})) << q;
  EXPECT_EQ(ids(search("Éloïse", std::string("sessions"))["sessions"]), (Ids{"s4"}));
  // One word comes from the first name and two from the title, as the hyphen splits the query; the
  // three are found in s4 together.
  EXPECT_EQ(ids(search("eloise anne-sophie", std::string("sessions"))["sessions"]), (Ids{"s4"}));
  // The trashed session and the one of the trashed patient carry the same title and names, so they
  // would show here if they were kept.
  EXPECT_EQ(ids(search("aurele bilan", std::string("sessions"))["sessions"]), (Ids{"s1"}));
  // A word must be inside one text: across the title and a name it is two words.
  EXPECT_EQ(search("bilantavernel", std::string("sessions"))["sessions"]["total"], 0);

  // A limit of 0 still gives one item: the matches are s2, s3, s1, the offset of 1 passes over s2,
  // and s3 is returned while the total stays 3.
  const json page = search("aurele", std::string("sessions"), std::nullopt, 1, 0)["sessions"];
  EXPECT_EQ(ids(page), (Ids{"s3"}));
  EXPECT_EQ(page["total"], 3);
  // An offset equal to the number of matches gives an empty page, not an error, and the total is
  // still reported.
  EXPECT_EQ(search("aurele", std::string("sessions"), std::nullopt, 3)["sessions"],
            json({{"items", json::array()}, {"total", 3}}));
}

TEST_F(HomeSearch, SpecialityNarrowsEveryKind) {
  // An empty query lists everything of the speciality once one is given; without it the same query
  // finds nothing.
  const json all_ortho = search("", std::nullopt, std::string("ortho"));
  EXPECT_EQ(ids(all_ortho["sessions"]), (Ids{"s4", "s2", "s1"}));
  EXPECT_EQ(search("aurele", std::string("sessions"), std::string("paro"))["sessions"]["total"], 1);
  // A speciality that no row carries gives zero totals in the three groups rather than an error.
  const json none = search("", std::nullopt, std::string("nowhere"));
  for (const char* k : {"cases", "scenarios", "sessions"}) EXPECT_EQ(none[k]["total"], 0) << k;
}

TEST_F(HomeSearch, CasesAreFoundByTheirTitleOnly) {
  exec(
      "INSERT INTO clinical_cases (id, title, specialty_id, photo_ids, created_at) VALUES "
      "('case_a', 'Béance antérieure', 'ortho', '[]', '2024-01-01 00:00:00'), "
      "('case-b', 'Tavernel', 'paro', '[]', '2024-01-02 00:00:00')");
  EXPECT_EQ(ids(search("beance", std::string("cases"))["cases"]), (Ids{"case_a"}));
  // Patient names take no part in this kind: \"aurele\" finds sessions, but no case here has it in
  // the title.
  EXPECT_EQ(ids(search("aurele", std::string("cases"))["cases"]), Ids{});
  EXPECT_EQ(ids(search("tavernel", std::string("cases"), std::string("paro"))["cases"]),
            (Ids{"case-b"}));
}

TEST_F(HomeSearch, ScenarioSessionsAreOnePerSessionAndScenario) {
  exec(
      "INSERT INTO shooting_scenarios (id, name) VALUES ('scA', 'Bilan complet'), "
      "('scB', 'Suivi mensuel')");
  exec(
      "INSERT INTO shooting_scenario_steps (id, scenario_id, name, position) VALUES "
      "('a1', 'scA', 'Face', 0), ('a2', 'scA', 'Profil', 1), ('b1', 'scB', 'Face', 0)");
  // Four live photos make two entries: f1 and f2 share plain:scA, f3 makes plain:scB, and f4 has
  // no step so it makes none. f5 is filed, but its session is in the trash. The session has no
  // speciality either, which keeps it out of the sessions group but not out of this one.
  exec(
      "INSERT INTO photos (id, session_id, scenario_step_id) VALUES ('f1', 'plain', 'a1'), "
      "('f2', 'plain', 'a1'), ('f3', 'plain', 'b1'), ('f4', 'plain', NULL), "
      "('f5', 'trashed', 'a1')");
  const json all = search("tavernel", std::string("scenarios"))["scenarios"];
  EXPECT_EQ(all["total"], 2);
  EXPECT_EQ(search("mensuel aurele", std::string("scenarios"))["scenarios"]["total"], 1);
  const json a = search("complet", std::string("scenarios"))["scenarios"]["items"][0];
  EXPECT_EQ(a["entryId"], "plain:scA");
  // photosCount covers the whole session, f1 to f4, while scenarioPhotoCount is f1 and f2 alone.
  // The step count is that of the scenario, a1 and a2, whether or not a photo was taken for them.
  EXPECT_EQ(a["photosCount"], 4);
  EXPECT_EQ(a["scenarioPhotoCount"], 2);
  EXPECT_EQ(a["scenarioStepCount"], 2);
  EXPECT_EQ(a["patientNom"], "Tavernel");
  EXPECT_EQ(a["kind"], "scenario");
  EXPECT_EQ(a.size(), 17u);
}

TEST_F(HomeSearch, ChangesReachTheNextSearch) {
  // This first search also makes the candidates, so the next one can only find the new title if
  // the write was noticed.
  EXPECT_EQ(search("rendez", std::string("sessions"))["sessions"]["total"], 0);
  exec("UPDATE sessions SET title = 'Rendez-vous' WHERE id = 's1'");
  EXPECT_EQ(ids(search("rendez", std::string("sessions"))["sessions"]), (Ids{"s1"}));

  // A commit by another connection (another workstation's sync, another process).
  auto other = sql::Db::open((root / "catalog.db").string());
  ASSERT_TRUE(other) << other.error();
  // This goes through a second connection to the same file, so nothing on the catalogue's own
  // connection takes part in the write.
  ASSERT_TRUE(other->execute("UPDATE patients SET nom = 'Rivière' WHERE id = 'p2'"));
  EXPECT_EQ(ids(search("riviere", std::string("sessions"))["sessions"]), (Ids{"s4"}));

  // Writes that leave every searched text as it was do not read the candidates again; each
  // kind of write the search depends on does.
  const auto builds = home_search_candidate_builds();
  ASSERT_TRUE(patient_increment_open(state, "p2"));
  exec("UPDATE patients SET notes = 'vu' WHERE id = 'p2'");
  EXPECT_EQ(ids(search("riviere", std::string("sessions"))["sessions"]), (Ids{"s4"}));
  EXPECT_EQ(home_search_candidate_builds(), builds);
  // The second member is the query that must find s4 afterwards; nullptr means s4 must be gone.
  // The order counts, as the third write brings back the session that the second one trashed.
  const std::pair<const char*, const char*> writes[] = {
      {"UPDATE patients SET prenom = 'Zoé' WHERE id = 'p2'", "zoe"},
      {"UPDATE sessions SET deleted_at = datetime('now') WHERE id = 's4'", nullptr},
      {"UPDATE sessions SET deleted_at = NULL WHERE id = 's4'", "zoe"},
      {"INSERT INTO clinical_cases (id, title, specialty_id, photo_ids) "
       "VALUES ('c9', 'Cas', 'ortho', '[]')",
       "zoe"},
  };
  for (const auto& [write, found] : writes) {
    SCOPED_TRACE(write);
    const auto before = home_search_candidate_builds();
    exec(write);
    const json r = search(found ? found : "zoe", std::nullopt);
    // Exactly one more build per write, the case insert included, although that one leaves the
    // session results as they were.
    EXPECT_EQ(home_search_candidate_builds(), before + 1);
    EXPECT_EQ(ids(r["sessions"]), found ? Ids{"s4"} : Ids{});
  }
}

// Rows written again by an upsert, as a pulled row is, once the search watches the catalogue:
// each row is written and the next search answers it.
TEST_F(HomeSearch, UpsertsOfWatchedRowsAreWritten) {
  exec("INSERT INTO shooting_scenarios (id, name) VALUES ('scA', 'Bilan complet')");
  exec(
      "INSERT INTO shooting_scenario_steps (id, scenario_id, name, position) VALUES ('a1', 'scA', "
      "'Face', 0)");
  // f1 starts with no scenario step, so s4 has no scenario entry until the third upsert files it.
  exec(
      "INSERT INTO photos (id, session_id, created_at) VALUES ('f1', 's4', '2024-02-01 00:00:00')");
  exec(
      "INSERT INTO clinical_cases (id, title, specialty_id, photo_ids) VALUES ('c1', 'Cas', "
      "'ortho', '[]')");
  // Makes the candidates before the upserts run; otherwise the first search after them would
  // simply read the finished rows.
  EXPECT_EQ(search("rendez")["sessions"]["total"], 0);
  // kind serves twice below, as the filter passed to the search and as the key of the group to
  // look in.
  struct Upsert {
    const char* sql;
    const char* kind;
    const char* query;
    Ids found;
  };
  // Later entries lean on earlier ones: \"riviere\" in the scenario queries needs the patient
  // upsert, and the renamed scenario is only reachable once f1 is filed under a1. The session
  // upsert names no speciality, but its conflict clause sets just title and date, so s1 keeps
  // \"ortho\" and stays searchable.
  const Upsert upserts[] = {
      {"INSERT INTO sessions (id, patient_id, title, created_at) VALUES ('s1', 'p1', "
       "'Rendez-vous', '2023-01-01 10:00:00') ON CONFLICT(id) DO UPDATE SET title = "
       "excluded.title, created_at = excluded.created_at",
       "sessions",
       "rendez",
       {"s1"}},
      {"INSERT INTO patients (id, nom, prenom) VALUES ('p2', 'Rivière', 'Éloïse') ON "
       "CONFLICT(id) DO UPDATE SET nom = excluded.nom",
       "sessions",
       "riviere",
       {"s4"}},
      {"INSERT INTO photos (id, session_id, scenario_step_id, created_at) VALUES ('f1', 's4', "
       "'a1', '2024-03-01 00:00:00') ON CONFLICT(id) DO UPDATE SET scenario_step_id = "
       "excluded.scenario_step_id, created_at = excluded.created_at",
       "scenarios",
       "complet riviere",
       {"s4:scA"}},
      {"INSERT INTO clinical_cases (id, title, photo_ids) VALUES ('c1', 'Cas suivi', '[]') ON "
       "CONFLICT(id) DO UPDATE SET title = excluded.title",
       "cases",
       "suivi",
       {"c1"}},
      {"INSERT INTO shooting_scenarios (id, name) VALUES ('scA', 'Bilan annuel') ON CONFLICT(id) "
       "DO UPDATE SET name = excluded.name",
       "scenarios",
       "annuel riviere",
       {"s4:scA"}},
  };
  for (const auto& u : upserts) {
    SCOPED_TRACE(u.sql);
    exec(u.sql);
    EXPECT_EQ(ids(search(u.query, std::string(u.kind))[u.kind]), u.found);
  }
}

TEST_F(HomeSearch, AWriteReadsAgainOnlyTheKindsItTouchesWithTheSameAnswers) {
  // Takes the kept set under the catalogue lock, which is released on return. The set is held by a
  // shared pointer and so outlives the lock.
  auto candidates = [&] {
    auto g = lock_open_catalog(state);
    EXPECT_TRUE(g) << g.error();
    auto set = home_search_candidates(**g);
    EXPECT_TRUE(set) << set.error();
    return *set;
  };
  // The sets first to fourth are kept alive for the whole comparison. The checks below compare
  // pointers, and a freed block could otherwise be handed out again and make a newly read kind
  // look unchanged.
  const auto first = candidates();
  exec("INSERT INTO shooting_scenarios (id, name) VALUES ('scA', 'Bilan complet')");
  exec(
      "INSERT INTO shooting_scenario_steps (id, scenario_id, name, position) VALUES ('a1', 'scA', "
      "'Face', 0)");
  exec("INSERT INTO photos (id, session_id, scenario_step_id) VALUES ('f1', 's3', 'a1')");
  const auto second = candidates();
  // Index 0 holds sessions, 1 cases and 2 scenarios. An equal pointer means the kind was carried
  // over, not merely read again with the same content.
  EXPECT_EQ(second->kinds[0], first->kinds[0]);
  EXPECT_EQ(second->kinds[1], first->kinds[1]);
  EXPECT_NE(second->kinds[2], first->kinds[2]);
  exec(
      "INSERT INTO clinical_cases (id, title, specialty_id, photo_ids) VALUES ('c1', 'Tavernel "
      "suivi', 'paro', '[]')");
  const auto third = candidates();
  EXPECT_EQ(third->kinds[0], first->kinds[0]);
  EXPECT_NE(third->kinds[1], second->kinds[1]);
  EXPECT_EQ(third->kinds[2], second->kinds[2]);
  // s3 has the filed photo f1, so its title is among the texts of its scenario entry as well, and
  // both kinds have to change.
  exec("UPDATE sessions SET title = 'Contrôle annuel' WHERE id = 's3'");  // sessions and scenarios
  const auto fourth = candidates();
  EXPECT_NE(fourth->kinds[0], third->kinds[0]);
  EXPECT_EQ(fourth->kinds[1], third->kinds[1]);
  EXPECT_NE(fourth->kinds[2], third->kinds[2]);

  const char* queries[] = {"tavernel", "annuel", "complet aurele", "suivi", "bilan"};
  // Answers given by a set pieced together from kinds read at different times. They are compared
  // further down with those of a set read in one go.
  std::vector<json> partial;
  for (const char* q : queries) partial.push_back(search(q));
  partial.push_back(search("", std::nullopt, std::string("paro")));
  EXPECT_EQ(ids(partial[1]["sessions"]), (Ids{"s3"}));
  EXPECT_EQ(partial[1]["scenarios"]["total"], 1);
  EXPECT_EQ(ids(partial[3]["cases"]), (Ids{"c1"}));
  // A commit elsewhere reads everything again: the answers are those of the kinds kept.
  auto other = sql::Db::open((root / "catalog.db").string());
  ASSERT_TRUE(other) << other.error();
  // Notes are not a searched text, yet the case candidates are replaced too: a foreign commit
  // gives no hint of what it touched.
  ASSERT_TRUE(other->execute("UPDATE patients SET notes = 'x' WHERE id = 'p2'"));
  EXPECT_NE(candidates()->kinds[1], fourth->kinds[1]);
  for (std::size_t i = 0; i < std::size(queries); ++i)
    EXPECT_EQ(search(queries[i]), partial[i]) << queries[i];
  EXPECT_EQ(search("", std::nullopt, std::string("paro")), partial.back());
}

// Each candidate as a line of its texts, by kind, in the kind's order.
using CandidateLines = std::array<std::vector<std::string>, 3>;
// Turns a set into comparable text. Two sets may number the same strings differently, so comparing
// indexes would fail on equal content, or pass on different content. A text that is absent is
// written as \"-\".
CandidateLines lines_of(const CandidateSet& set) {
  CandidateLines out;
  for (std::size_t kind = 0; kind < out.size(); ++kind) {
    const KindCandidates& rows = *set.kinds[kind];
    EXPECT_EQ(rows.texts.size(), rows.rows.size());
    // Bounded by both lists, so a mismatch of sizes is reported by the check above without reading
    // past the shorter one.
    for (std::size_t i = 0; i < rows.rows.size() && i < rows.texts.size(); ++i) {
      const SearchCandidate& c = rows.rows[i];
      const CandidateTexts& t = rows.texts[i];
      std::string line = c.id + "|" + c.session_id + "|" +
                         (t.specialty == kNoText ? "-" : set.specialities[t.specialty]);
      for (std::uint32_t part : t.parts) line += "|" + (part == kNoText ? "-" : set.folded[part]);
      out[kind].push_back(std::move(line));
    }
  }
  return out;
}

// Writes of every kind, each put in place in the kept candidates, leave them equal to a
// reading made afresh: same rows, same order (ties on the dates included), same texts.
TEST_F(HomeSearch, WritesPutInPlaceEqualAFreshReading) {
  exec(
      "INSERT INTO shooting_scenarios (id, name) VALUES ('scA', 'Bilan complet'), ('scB', "
      "'Suivi')");
  exec(
      "INSERT INTO shooting_scenario_steps (id, scenario_id, name, position) VALUES "
      "('a1', 'scA', 'Face', 0), ('a2', 'scA', 'Profil', 1), ('b1', 'scB', 'Face', 0)");
  // s1 and s2 each have entries in two scenarios whose photos share a date, so the order of those
  // entries depends on the tie-break.
  exec(
      "INSERT INTO photos (id, session_id, scenario_step_id, created_at) VALUES "
      "('f1', 's1', 'a1', '2024-02-01 00:00:00'), ('f2', 's1', 'b1', '2024-02-01 00:00:00'), "
      "('f3', 's3', 'a2', '2024-02-02 00:00:00'), ('f7', 's2', 'b1', '2024-02-03 00:00:00'), "
      "('f8', 's2', 'a1', '2024-02-03 00:00:00')");
  // Dates that tie, and dates that are no plain date, among the others.
  for (const char* id : {"t1", "t2", "t3"})
    session(id, "p2", std::string("Égalité"), std::string("paro"), "2024-01-03 10:00:00");
  // As text, \"2024-01-03\" sorts before \"2024-01-03 10:00:00\", and that before the same moment
  // written with a \"T\". The three lie around the tied sessions t1 to t3.
  session("iso", "p2", std::string("Heure ISO"), std::string("ortho"), "2024-01-03T10:00:00.000Z");
  session("short", "p1", std::string("Court"), std::string("ortho"), "2024-01-03");
  exec(
      "INSERT INTO photos (id, session_id, scenario_step_id, created_at) VALUES "
      "('f9', 't1', 'a1', '2024-02-04 00:00:00'), ('f10', 't2', 'a1', '2024-02-04 00:00:00')");

  // Goes through the kept candidates, which is the moment earlier writes are taken into account.
  // On failure it returns empty lines, as fresh does.
  auto cached = [&] {
    auto g = lock_open_catalog(state);
    EXPECT_TRUE(g) << g.error();
    auto set = home_search_candidates(**g);
    EXPECT_TRUE(set) << set.error();
    return set ? lines_of(**set) : CandidateLines{};
  };
  // Reads the whole file on a separate read-only connection, so it owes nothing to the kept set
  // and cannot disturb it.
  auto fresh = [&] {
    auto other = sql::Db::open((root / "catalog.db").string(), SQLITE_OPEN_READONLY);
    EXPECT_TRUE(other) << other.error();
    auto set = read_home_search_candidates(*other);
    EXPECT_TRUE(set) << set.error();
    return set ? lines_of(**set) : CandidateLines{};
  };
  // Returns nothing because googletest's fatal assertions leave by a bare return. That return ends
  // the lambda alone, not the test.
  auto elsewhere = [&](const std::string& sql) {
    auto other = sql::Db::open((root / "catalog.db").string());
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(other->execute(sql));
  };
  // Filled by the first write and used by the second, which is one reason the list has to run in
  // order.
  std::string created;
  // The writes add up: each starts from the catalogue the one before it left. A new entry must
  // therefore suit the state at its place, for instance s1 no longer exists after its deletion.
  const std::pair<const char*, std::function<void()>> writes[] = {
      {"session created twice in one second",
       [&] {
         for (const char* title : {"Nouvelle", "Nouvelle bis"}) {
           auto id = session_create(
               state, CreateSessionParams{
                          "p1", std::string(title), {}, {}, {}, std::string("ortho"), {}, {}});
           ASSERT_TRUE(id) << id.error();
           created = *id;
         }
       }},
      {"session retitled",
       [&] { ASSERT_TRUE(session_update_title(state, created, "Rendez-vous")); }},
      {"tied session retitled",
       [&] { ASSERT_TRUE(session_update_title(state, "t2", "Égalité rompue")); }},
      {"speciality cleared",
       [&] {
         // Without a speciality t1 leaves the sessions, but its scenario entry through f9 remains,
         // now with no speciality.
         ASSERT_TRUE(session_set_specialty(state, SetSessionSpecialtyParams{"t1", std::nullopt}));
       }},
      {"session dated again",
       [&] { exec("UPDATE sessions SET created_at = '2023-12-31 23:59:59' WHERE id = 's4'"); }},
      {"session trashed",
       [&] { exec("UPDATE sessions SET deleted_at = datetime('now') WHERE id = 's3'"); }},
      {"session restored", [&] { exec("UPDATE sessions SET deleted_at = NULL WHERE id = 's3'"); }},
      {"session deleted with its photos", [&] { exec("DELETE FROM sessions WHERE id = 's1'"); }},
      {"patient created with a session",
       [&] {
         auto id = patient_create(
             state,
             CreatePatientParams{std::string("p3"), "Martin", "Léa", {}, {}, {}, {}, {}, {}, {}});
         ASSERT_TRUE(id) << id.error();
         session("s9", "p3", std::nullopt, std::string("ortho"), "2024-01-03 10:00:00");
       }},
      {"patient renamed",
       [&] {
         // One patient row changes the texts of several sessions and of their scenario entries at
         // once.
         UpdatePatientParams u;
         u.id = "p1";
         u.nom = "Rivière";
         ASSERT_TRUE(patient_update(state, u));
       }},
      {"patient trashed",
       [&] { exec("UPDATE patients SET deleted_at = datetime('now') WHERE id = 'p2'"); }},
      {"patient restored", [&] { exec("UPDATE patients SET deleted_at = NULL WHERE id = 'p2'"); }},
      {"patient trashed then a session of theirs",
       [&] {
         exec("UPDATE patients SET deleted_at = datetime('now') WHERE id = 'p3'");
         // The session is written while its patient is in the trash: the new title must not bring
         // it back as a candidate.
         exec("UPDATE sessions SET title = 'Caché' WHERE id = 's9'");
       }},
      {"photos filed",
       [&] {
         exec(
             "INSERT INTO photos (id, session_id, scenario_step_id) VALUES ('f4', 's4', 'b1'), "
             "('f5', 't3', 'a1')");
         // f3 is the only photo of s3, so its entry for scA goes and one for scB comes.
         exec("UPDATE photos SET scenario_step_id = 'b1' WHERE id = 'f3'");
       }},
      {"photo trashed",
       [&] { exec("UPDATE photos SET deleted_at = datetime('now') WHERE id = 'f5'"); }},
      {"photo imported unfiled", [&] { photo("f6", "s2"); }},
      {"scenario renamed",
       [&] { exec("UPDATE shooting_scenarios SET name = 'Contrôle' WHERE id = 'scB'"); }},
      {"case created",
       [&] {
         exec(
             "INSERT INTO clinical_cases (id, title, specialty_id, photo_ids) VALUES ('c1', 'Cas', "
             "'ortho', '[]')");
       }},
      {"written by another connection",
       [&] { elsewhere("UPDATE sessions SET title = 'Dehors' WHERE id = 's2'"); }},
      {"retitled after that", [&] { ASSERT_TRUE(session_update_title(state, "s2", "Dedans")); }},
      {"a date that is no text",
       [&] { exec("UPDATE sessions SET captured_at = X'00' WHERE id = 't3'"); }},
      {"retitled with it there", [&] { ASSERT_TRUE(session_update_title(state, "s4", "Fin")); }},
  };
  // Makes the set that the writes are put into; the update count is taken after it.
  cached();
  const auto updates = home_search_candidate_updates();
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    write();
    const auto kept = cached();
    EXPECT_EQ(kept, fresh());
    // Two failed readings would both give empty lines and compare equal, so the sessions must not
    // be empty.
    EXPECT_FALSE(kept[0].empty());
  }
  // Most writes were put in place rather than read whole.
  EXPECT_GE(home_search_candidate_updates(), updates + 15);
  const json found = search("riviere dedans", std::string("sessions"));
  EXPECT_EQ(ids(found["sessions"]), (Ids{"s2"}));
}

// The readings at an opening with each split, each checked equal to one reading on a
// connection of its own (answered first); nothing when a reading fails.
std::vector<std::shared_ptr<const CandidateSet>> readings(
    const fs::path& root, std::initializer_list<RangeSplit> splits) {
  std::vector<std::shared_ptr<const CandidateSet>> out;
  auto db = sql::Db::open((root / "catalog.db").string(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(db) << db.error();
  auto once = db ? read_home_search_candidates(*db) : fail(db.error());
  EXPECT_TRUE(once) << once.error();
  if (!once) return {};
  out.push_back(*once);
  for (const RangeSplit& split : splits) {
    SCOPED_TRACE(split.sessions_per_range);
    auto set = read_home_search_candidates_in_ranges(root / "catalog.db", split);
    EXPECT_TRUE(set) << set.error();
    if (!set) return {};
    EXPECT_EQ(lines_of(**set), lines_of(**once));
    out.push_back(*set);
  }
  return out;
}

// The reading at an opening, split in ranges of sessions merged afterwards, equals one
// reading: ties across ranges, dates that are no plain date, sessions of trashed patients.
TEST_F(HomeSearch, SessionsReadInRangesEqualOneReading) {
  // Nine of the twelve share one date and so tie across ranges. The multiples of five get a form
  // with a \"T\": r5 is dated \"2024-01-02T10:00Z\", belongs to p1 and is \"ortho\".
  for (int i = 0; i < 12; ++i)
    session(std::string(1, 'r').append(std::to_string(i)), i % 3 ? "p1" : "p2",
            std::string(i % 2 ? "Égalité" : "Suivi"), std::string(i % 4 ? "ortho" : "paro"),
            i % 5 ? std::string("2024-01-03 10:00:00")
                  : "2024-01-0" + std::to_string(1 + i % 4) + "T10:00Z");
  exec("INSERT INTO shooting_scenarios (id, name) VALUES ('scA', 'Bilan complet')");
  exec(
      "INSERT INTO shooting_scenario_steps (id, scenario_id, name, position) VALUES ('a1', 'scA', "
      "'Face', 0)");
  exec("INSERT INTO photos (id, session_id, scenario_step_id) VALUES ('f1', 'r3', 'a1')");
  const auto sets = readings(root, {RangeSplit{1, 16}, RangeSplit{4, 3}, RangeSplit{100, 4}});
  ASSERT_EQ(sets.size(), 4u);
  for (std::size_t i = 1; i < sets.size(); ++i) {
    // The twelve rows added here plus s1 to s4. \"plain\" has no speciality and the two trashed
    // cases of the fixture are left out.
    EXPECT_EQ(sets[i]->kinds[0]->rows.size(), 16u);
    // The ranges' texts and specialities are joined: a speciality is found at one place.
    EXPECT_EQ(sets[i]->specialities.size(), sets[0]->specialities.size());
  }
}

// Read in many pieces by several readers, a catalogue of more names than a first table holds
// equals one reading: plain dates only (many ties, broken by rowid), a patient's sessions
// apart in rowid order, rowids far apart, patients in the trash among them, titles that are
// also names; and each folded text is kept once.
TEST_F(HomeSearch, SessionsReadInPiecesEqualOneReading) {
  const auto numbered = [](std::string text, int n) { return text.append(std::to_string(n)); };
  const char* names[] = {"Martin", "Lefèvre", "O'Brien", "Müller", "Straße", "Œuvray", "Dupont"};
  // The pair of i % 7 and i / 7 is different for each i, so the 150 family names are distinct. q7
  // becomes \"Martin1\", which folds to \"martin1\".
  for (int i = 0; i < 150; ++i)
    patient(numbered("q", i), numbered(names[i % 7], i / 7), i % 2 ? "Léa" : "Jean-Marc");
  exec("UPDATE patients SET deleted_at = datetime('now') WHERE id IN ('q3', 'q40', 'q41')");
  // As 7 and 150 share no factor, neighbouring sessions have different patients, and a patient's
  // four sessions lie 150 insertions apart. With three dates for 600 rows, ties are the rule. t10,
  // for example, goes to q70 with the title \"martin1\", \"paro\" and 2024-02-02.
  for (int i = 0; i < 600; ++i) {
    std::optional<std::string> title;
    if (i % 4 == 1) title = "Séance";
    if (i % 4 == 2) title = "martin1";  // the folded name of patient q7
    session(numbered("t", i), numbered("q", i * 7 % 150), title,
            std::string(i % 5 ? "ortho" : "paro"), numbered("2024-02-0", 1 + i % 3) + " 10:00:00");
  }
  exec("UPDATE sessions SET captured_at = '2024-03-01 08:00:00' WHERE rowid % 7 = 0");
  exec("UPDATE sessions SET deleted_at = datetime('now') WHERE rowid % 50 = 0");
  exec("UPDATE sessions SET specialty_id = NULL WHERE rowid % 45 = 0");
  // Leaves a wide stretch of rowids with no session in it, which a split by rowid has to cope
  // with.
  exec("UPDATE sessions SET rowid = 90000 WHERE id = 't5'");  // rowids far apart
  const auto sets = readings(root, {RangeSplit{7, 16}, RangeSplit{60, 5}, RangeSplit{300, 2}});
  ASSERT_EQ(sets.size(), 4u);
  for (std::size_t i = 1; i < sets.size(); ++i) {
    // Sorted on a copy, because the set is shared and const. After sorting, equal texts are
    // neighbours, so adjacent_find reaching the end means no text is stored twice, although
    // \"martin1\" is both a name and a title read in different pieces.
    auto texts = sets[i]->folded;
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end());
    EXPECT_EQ(texts.size(), sets[0]->folded.size());
  }
}

// Candidates read on a connection of their own right after an opening answer as a reading on
// the catalogue's connection does, whatever is written before the first search.
class HomeSearchAtOpening : public HomeSearch {
 protected:
  // Adds a case and a scenario entry, s3 in scA, so that each of the three kinds has something to
  // read at the opening.
  void SetUp() override {
    HomeSearch::SetUp();
    exec(
        "INSERT INTO clinical_cases (id, title, specialty_id, photo_ids, created_at) VALUES "
        "('case_a', 'Bilan Tavernel', 'ortho', '[]', '2024-01-01 00:00:00')");
    exec("INSERT INTO shooting_scenarios (id, name) VALUES ('scA', 'Bilan complet')");
    exec(
        "INSERT INTO shooting_scenario_steps (id, scenario_id, name, position) VALUES ('a1', "
        "'scA', 'Face', 0)");
    exec("INSERT INTO photos (id, session_id, scenario_step_id) VALUES ('f1', 's3', 'a1')");
  }

  // A new manager on the file, as an opening makes it.
  std::shared_ptr<CatalogManager> reopened() {
    auto db = sql::Db::open((root / "catalog.db").string());
    EXPECT_TRUE(db) << db.error();
    // SQLite keeps foreign key enforcement per connection, so a new connection has to switch it on
    // again.
    EXPECT_TRUE(db->exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;"));
    return std::make_shared<CatalogManager>(new_catalog_config(root), std::move(*db));
  }
  // Searches with a speciality and text of every kind.
  std::vector<json> answers(CatalogState& s) {
    // Callers pick results by position: 0 is \"tavernel\" and 2 is \"rendez\". The second query
    // asks for a page of one after skipping one, the last for a speciality without text.
    std::vector<json> out;
    for (const auto& q : {HomeSearchQuery{"tavernel", {}, {}, {}, {}},
                          HomeSearchQuery{"bilan", {}, {}, std::uint64_t(1), std::uint64_t(1)},
                          HomeSearchQuery{"rendez", {}, {}, {}, {}},
                          HomeSearchQuery{"", std::string("ortho"), {}, {}, {}}}) {
      auto r = home_search(s, q);
      EXPECT_TRUE(r) << r.error();
      out.push_back(r ? *r : json());
    }
    return out;
  }
  // The answers of a reading made by the first search on a connection opened now.
  std::vector<json> fresh_answers() {
    // A separate state whose manager never had a reading started for it, so its first search must
    // read the file itself. The manager is dropped at the end, before the answers are returned.
    CatalogState other;
    *other.inner.lock_ignoring_poison() = reopened();
    auto out = answers(other);
    *other.inner.lock_ignoring_poison() = nullptr;
    return out;
  }
  // The order is the point: the reading starts, then the callback writes, and only then does the
  // manager become the one searched. The write can thus fall before, during or after the reading.
  void open_with_reading(const std::function<void(sql::Db&)>& before_first_search) {
    auto m = reopened();
    start_home_search_candidates(m);
    before_first_search(m->conn);
    *state.inner.lock_ignoring_poison() = m;
  }
};

TEST_F(HomeSearchAtOpening, TheFirstSearchFindsTheCandidatesRead) {
  const auto builds = home_search_candidate_builds();
  open_with_reading([](sql::Db&) {});
  // The reading counts as a build only once it has finished; without the wait, the check after it
  // would depend on timing.
  wait_for_home_search_candidates();
  EXPECT_EQ(home_search_candidate_builds(), builds + 1);
  const auto first = answers(state);
  EXPECT_EQ(home_search_candidate_builds(), builds + 1);  // nothing read again
  // The four searches together left the count alone, and s2, s3, s1 show that the set found is
  // filled and in order.
  EXPECT_EQ(ids(first[0]["sessions"]), (Ids{"s2", "s3", "s1"}));
  EXPECT_EQ(first, fresh_answers());
}

TEST_F(HomeSearchAtOpening, WritesBeforeTheFirstSearchAreInItsAnswer) {
  // Written on the catalogue's connection while the reading may be under way, and by another
  // program: either way the first search answers the catalogue as it is.
  const std::pair<const char*, bool> writes[] = {
      {"UPDATE sessions SET title = 'Rendez-vous' WHERE id = 's1'", false},
      {"UPDATE patients SET nom = 'Rivière' WHERE id = 'p2'", false},
      {"UPDATE clinical_cases SET title = 'Rendez-vous' WHERE id = 'case_a'", false},
      {"UPDATE photos SET deleted_at = datetime('now') WHERE id = 'f1'", false},
      {"UPDATE sessions SET title = 'Rendez-vous annuel' WHERE id = 's3'", true},
      {"UPDATE patients SET deleted_at = datetime('now') WHERE id = 'p2'", true},
  };
  // Each round opens the same file again, so the writes pile up and the last check sees the effect
  // of the first and fifth.
  for (const auto& [write, elsewhere] : writes) {
    SCOPED_TRACE(write);
    // The two names are copied by init-captures because C++17 does not let a lambda capture
    // structured bindings directly.
    open_with_reading([&, write = write, elsewhere = elsewhere](sql::Db& conn) {
      if (!elsewhere) {
        ASSERT_TRUE(conn.execute(write));
        return;
      }
      auto other = sql::Db::open((root / "catalog.db").string());
      ASSERT_TRUE(other) << other.error();
      ASSERT_TRUE(other->execute(write));
    });
    const auto first = answers(state);
    EXPECT_EQ(first, fresh_answers());
  }
  // Index 2 is the \"rendez\" query: s3, dated 2024-01-02, comes before s1 of the day before.
  EXPECT_EQ(ids(answers(state)[2]["sessions"]), (Ids{"s3", "s1"}));
}

// Enough sessions for the matching to be cut in parts (on a machine with threads for it):
// pages that start, end or lie across the parts' edges, a part with no match between two that
// have some, a limit past one part's matches, totals past the page, a speciality, equal the
// same search walked row by row on a fresh reading.
TEST_F(HomeSearch, LargeKindsMatchedInPartsAnswerAsOneWalk) {
  // Newest first: the rare titles lie in the first and last thirds of the order alone.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
      "INSERT INTO sessions (id, patient_id, title, specialty_id, created_at, captured_at) "
      "SELECT 'b' || i, CASE WHEN i % 3 THEN 'p1' ELSE 'p2' END, "
      "CASE WHEN i % 701 = 0 AND (i < 30000 OR i > 70000) THEN 'Rare ' || i ELSE 'Séance' END, "
      "CASE WHEN i % 4 THEN 'ortho' ELSE 'paro' END, "
      "datetime('2024-01-01', '+' || (i / 3) || ' minutes'), '2024-01-01 10:00:00' FROM n");
  // Read on its own rather than taken from the kept set, so the expected pages do not come from
  // the set the search will use.
  auto fresh = read_home_search_candidates(db());
  ASSERT_TRUE(fresh) << fresh.error();
  const CandidateSet& set = **fresh;
  const KindCandidates& rows = *set.kinds[0];
  // If the seeded rows fell short, the search might no longer be cut in parts and the test would
  // pass without testing that.
  ASSERT_GT(rows.rows.size(), 100000u);

  // The counts behind the \"rare\" cases: multiples of 701 give 43 titles above 70000 and 42 below
  // 30000, 85 in all. Offset 40 with limit 6 takes the last three of the newer group and the first
  // three of the older. Offset 80 finds five left, and offset 500 gives an empty page with the
  // total still 85.
  struct Case {
    const char* query;
    std::optional<std::string> specialty;
    std::uint64_t offset, limit;
  };
  const std::uint64_t third = rows.rows.size() / 3;
  const Case cases[] = {
      {"rare", {}, 0, 5},
      {"rare", {}, 40, 6},  // from the first third's last matches to the last third's first
      {"rare", {}, 80, 10},
      {"rare", {}, 500, 5},
      {"rare 1", {}, 3, 4},
      {"rare", std::string("paro"), 5, 20},
      {"seance", {}, third - 3, 7},
      {"seance", {}, 2 * third - 1, 2},
      {"seance aurele", std::string("paro"), third / 2, 3},
      {"eloise", std::string("ortho"), 0, 3},
  };
  // The expected answer is worked out by the plainest rule: a row matches when each token lies
  // inside at least one of its texts. No token may be pieced together from two texts.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " @" + std::to_string(c.offset));
    const auto tokens = home_search_tokens(c.query);
    const auto specialty = c.specialty ? set.specialty_index(*c.specialty) : std::nullopt;
    Ids page;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
      const CandidateTexts& t = rows.texts[i];
      // If the speciality were unknown, the empty optional would differ from any index and the
      // walk would skip every row.
      if (c.specialty && t.specialty != specialty) continue;
      const bool all = std::all_of(tokens.begin(), tokens.end(), [&](const std::string& token) {
        return std::any_of(std::begin(t.parts), std::end(t.parts), [&](std::uint32_t p) {
          // The test for kNoText has to come first, as that value is a marker and not a position
          // in folded.
          return p != kNoText && set.folded[p].find(token) != std::string::npos;
        });
      });
      if (!all) continue;
      // total is still the number of matches before this one, so with an offset of 5 the sixth
      // match is the first on the page. Counting goes on once the page is full.
      if (total >= c.offset && page.size() < c.limit) page.push_back(rows.rows[i].id);
      ++total;
    }
    // A case without a match would compare two empty answers and prove nothing.
    ASSERT_GT(total, 0u);
    const json got = search(c.query, std::string("sessions"), c.specialty, c.offset, c.limit);
    EXPECT_EQ(got["sessions"]["total"], total);
    EXPECT_EQ(ids(got["sessions"]), page);
  }

  // Writes put in place in parts: rows left where they were at both ends, then one gone from
  // the middle and one come at the front.
  const std::vector<std::function<void()>> writes = {
      [&] {
        // b99990 lies near the front and b5 near the end. Only titles change, so neither row may
        // move.
        ASSERT_TRUE(session_update_title(state, "b99990", "Rare fin"));
        ASSERT_TRUE(session_update_title(state, "b5", "Rare début"));
      },
      [&] {
        // One row goes and one comes, so the number of rows stays equal while those between the
        // two places shift by one.
        exec("UPDATE sessions SET deleted_at = datetime('now') WHERE id = 'b50000'");
        session("b-new", "p2", std::string("Rare neuf"), std::string("paro"),
                "2030-01-01 10:00:00");
      },
  };
  for (const auto& write : writes) {
    const auto updates = home_search_candidate_updates();
    write();
    // The search is what brings the kept set up to date, so the update counter is looked at after
    // it and not right after the write.
    const json found = search("rare", std::string("sessions"), std::nullopt, 0, 1);
    EXPECT_GT(home_search_candidate_updates(), updates);
    // Declared outside the block so that the set survives it, while the lock taken inside is
    // released before the file is read again.
    std::shared_ptr<const CandidateSet> kept;
    {
      auto g = lock_open_catalog(state);
      ASSERT_TRUE(g) << g.error();
      auto got = home_search_candidates(**g);
      ASSERT_TRUE(got) << got.error();
      kept = *got;
    }
    auto again = read_home_search_candidates(db());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(lines_of(*kept), lines_of(**again));
  }
  EXPECT_EQ(ids(search("rare neuf")["sessions"]), (Ids{"b-new"}));
}

TEST_F(HomeSearch, UnknownKindAndClosedCatalogue) {
  // Kinds are matched exactly: \"Sessions\" with a capital is unknown, and the message repeats it
  // as given.
  auto r = home_search(state, HomeSearchQuery{"", {}, std::string("Sessions"), {}, {}});
  EXPECT_EQ(r.error(), "Type de recherche inconnu : Sessions");
  CatalogState closed;
  // \"x\" is an unknown kind as well, so this also fixes the order of the checks: a closed
  // catalogue is reported first.
  EXPECT_EQ(home_search(closed, HomeSearchQuery{"", {}, std::string("x"), {}, {}}).error(),
            "Catalogue non ouvert");
}

}  // namespace
}  // namespace zv::catalog::testing
