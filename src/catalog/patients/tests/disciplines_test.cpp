/*
 * Checks the specialities and the list of sessions by speciality. That list can be produced in
 * several ways: a grouped SQL statement giving JSON values, a writer giving the JSON text
 * directly, and the same writer reading in pieces through several readers. The grouped statement
 * serves as the reference, and the other results must match it byte for byte, including ties and
 * error texts. The writer can use per-session photo figures that triggers keep in
 * session_photo_stats, so the tests also damage that table and its triggers and check the fallback
 * and the repair. Fixtures build on one another, each adding rows to the one before.
 */
#include "zelvio/catalog/patients/disciplines.h"

#include <gtest/gtest.h>

#include "patient_fixture.h"
#include "zelvio/catalog/patients/sessions.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/session_photo_stats.h"

namespace zv::catalog::testing {
namespace {

// Holds the helpers for both halves of the tests: the speciality calls, and the session list in
// its two forms, which the derived fixtures compare on richer data.
class SpecialitiesTest : public PatientsTest {
 protected:
  json list() {
    auto r = specialty_list(state);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
  // The colour is fixed, so a test can tell whether a revived speciality kept its own or took the
  // one passed in.
  json create(const std::string& label, const std::optional<std::string>& on_archived = {},
              std::optional<std::int32_t> sort_order = {}) {
    auto r = specialty_create(state, {label, "#123456", sort_order, on_archived});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
  // Returns the error text, or "ok" on success, so a call that wrongly succeeds shows up in the
  // comparison.
  std::string create_error(const std::string& label, const std::string& color = "#123456") {
    auto r = specialty_create(state, {label, color, std::nullopt, std::nullopt});
    return r ? "ok" : r.error();
  }
  json remove(const std::string& id) {
    auto r = specialty_delete(state, id);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
  // The list's answer as values, whichever form it took.
  json sessions_of(const std::optional<std::string>& id) {
    auto r = list_sessions_by_specialty(state, id);
    EXPECT_TRUE(r) << r.error();
    if (!r) return json();
    if (const auto* t = std::get_if<host::JsonText>(&*r)) return json::parse(t->text);
    return std::get<json>(*r);
  }
  // The values of the grouped and sorted statement, as dump() writes them.
  std::string grouped_text(const std::optional<std::string>& id) {
    auto r = query_sessions_by_specialty(db(), id, std::nullopt);
    EXPECT_TRUE(r) << r.error();
    return r ? r->dump() : "";
  }
  // The writer answers with a result holding an optional: an empty optional is a success that
  // wrote no text. This helper treats that as a failure, so it fits only lists that can be
  // written.
  std::string written_text(const std::optional<std::string>& id) {
    auto r = write_sessions_by_specialty(db(), id);
    EXPECT_TRUE(r) << r.error();
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : "";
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

// Contrasts the two kinds of hidden rows: a trashed session is still counted, while an archived or
// marked-deleted speciality leaves the list altogether.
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
  // "endo" already has sort order 3, so three specialities now tie and their labels decide.
  // "autres" comes after "Orthodontie" because a lower-case letter has a higher byte value.
  exec("UPDATE specialities SET sort_order = 3 WHERE id IN ('ortho', 'radios')");
  exec("UPDATE specialities SET label = 'autres' WHERE id = 'radios'");
  const json l = list();
  std::vector<std::string> ids;
  for (const auto& s : l) ids.push_back(s["id"]);
  // Equal sort orders: byte order of the labels, capitals first.
  EXPECT_EQ(ids, (std::vector<std::string>{"implanto", "esthetique", "endo", "ortho", "radios",
                                           "proth", "conserv"}));
  const json& endo = l[2];
  // s3 is in the trash yet counts in each figure: patients p1 and p2, three sessions, and the
  // favourites s1 and s3.
  EXPECT_EQ(endo["patientCount"], 2);
  EXPECT_EQ(endo["sessionCount"], 3);
  EXPECT_EQ(endo["favoriteCount"], 2);
}

TEST_F(SpecialitiesTest, CreateChecksLabelColourAndFoldedNames) {
  CatalogState closed;
  // Label and colour are both wrong here and no catalogue is open; the label is the one reported,
  // so it is checked first.
  EXPECT_EQ(specialty_create(closed, {" \u00a0 ", "#zz", {}, {}}).error(),
            "Le nom de la spécialité ne peut pas être vide");
  const char* colour = "Couleur invalide (attendu: #RRGGBB)";
  for (const char* bad : {"#123", "#1234567", "1234567", ""})
    EXPECT_EQ(specialty_create(closed, {"X", bad, {}, {}}).error(), colour) << bad;
  // The colour check lets this value through, so the call reaches the next check and reports the
  // catalogue as not open.
  EXPECT_EQ(specialty_create(closed, {"X", "#12345G", {}, {}}).error(), kCatalogNotOpen);

  EXPECT_EQ(create_error("  ORTHODONTIE "), "Une spécialité avec ce nom existe déjà");
  // The name comparison goes beyond case: a hyphenated spelling is also taken for the name of a
  // built-in speciality.
  EXPECT_EQ(create_error("dentisterie-conservatrice"), "Une spécialité avec ce nom existe déjà");

  const json made = create("  Pédodontie ");
  EXPECT_EQ(made["label"], "Pédodontie");
  // The built-in sort orders end at 8, so the next one is 9.
  EXPECT_EQ(made["sortOrder"], 9);
  EXPECT_EQ(made["revived"], false);
  EXPECT_EQ(made["sessionCount"], 0);
  const std::string id = made["id"];
  // 37 is the 5 characters of "spec_" plus 32 without hyphens.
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

// Bringing a speciality back depends on its sessions: with none it happens at once, and with some
// the caller must say whether they stay attached.
TEST_F(SpecialitiesTest, CreatingTheNameOfAnArchivedSpecialityBringsItBack) {
  exec("UPDATE specialities SET is_archived = 1 WHERE id IN ('proth', 'endo')");
  const json revived = create("prothese");
  EXPECT_EQ(revived["id"], "proth");
  // The stored label, colour and sort order survive; the spelling just typed is not taken over,
  // unlike what class_create does for an archived class.
  EXPECT_EQ(revived["label"], "Prothèse");
  EXPECT_EQ(revived["color"], "#94A3B8");
  EXPECT_EQ(revived["sortOrder"], 5);
  EXPECT_EQ(revived["revived"], true);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM specialities"), 9);

  patient("p1", "A", "B");
  for (const char* s : {"s1", "s2", "s3"}) session(s, "p1", std::nullopt, "endo");
  const json choice = create("ENDODONTIE");
  // Without a choice the call succeeds but changes nothing; it returns the stored label and the
  // number of sessions so that the caller can ask.
  EXPECT_EQ(choice, json({{"needsChoice", true}, {"label", "Endodontie"}, {"sessionCount", 3}}));
  EXPECT_EQ(value<std::int64_t>("SELECT is_archived FROM specialities WHERE id = 'endo'"), 1);
  EXPECT_EQ(create("Endodontie", "Restore")["needsChoice"], true);  // exact words only

  const json restored = create("Endodontie", "restore");
  // With "restore" the three sessions still name the speciality afterwards.
  EXPECT_EQ(restored["revived"], true);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM sessions WHERE specialty_id = 'endo'"), 3);

  exec("UPDATE specialities SET is_archived = 1 WHERE id = 'endo'");
  // With "empty" the speciality comes back as well, but no session names it any more.
  EXPECT_EQ(create("endodontie", "empty")["revived"], true);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM sessions WHERE specialty_id = 'endo'"), 0);
}

TEST_F(SpecialitiesTest, RenameAllowsItsOwnVariantButNoOtherName) {
  // Folded, this is the speciality's own present name, so its own row must be left out of the
  // clash check.
  ASSERT_TRUE(specialty_rename(state, {"ortho", " ORTHODONTIE "}));
  EXPECT_EQ(value("SELECT label FROM specialities WHERE id = 'ortho'"), "ORTHODONTIE");
  exec("UPDATE specialities SET is_archived = 1 WHERE id = 'chir'");
  // The name belongs to an archived speciality and differs in case and inner spacing, and it still
  // clashes.
  EXPECT_EQ(specialty_rename(state, {"ortho", "chirurgie  orale"}).error(),
            "Une spécialité avec ce nom existe déjà");
  EXPECT_EQ(specialty_rename(state, {"ortho", "\t"}).error(),
            "Le nom de la spécialité ne peut pas être vide");
  // Renaming an unknown id succeeds quietly, whereas class_rename reports an error.
  EXPECT_TRUE(specialty_rename(state, {"unknown", "Libre"}));
}

TEST_F(SpecialitiesTest, DeleteArchivesWhatIsStillNamed) {
  patient("p1", "A", "B");
  session("s1", "p1", std::nullopt, "endo");
  exec("UPDATE sessions SET deleted_at = datetime('now')");
  // The session is in the trash but still counts, so the speciality is archived and the trashed
  // session keeps a name to return to. Classes differ: there a trashed session does not prevent
  // removal.
  EXPECT_EQ(remove("endo"), json({{"archived", true}, {"sessionsAffected", 1}}));
  EXPECT_EQ(value("SELECT specialty_id FROM sessions"), "endo");

  // Clinical cases and capture scenarios keep their speciality too.
  exec("INSERT INTO clinical_cases (id, title, specialty_id) VALUES ('case_1', 'C', 'paro')");
  // sessionsAffected counts sessions alone, so it is 0 even though the clinical case is what
  // forces the archiving.
  EXPECT_EQ(remove("paro"), json({{"archived", true}, {"sessionsAffected", 0}}));
  // Makes sure that scenarios do name "ortho" in a new catalogue; otherwise the next check would
  // prove nothing about them.
  ASSERT_GT(value<std::int64_t>("SELECT COUNT(*) FROM shooting_scenarios WHERE specialty_id = "
                                "'ortho'"),
            0);
  EXPECT_EQ(remove("ortho")["archived"], true);
  // The three are endo, paro and ortho, one for each kind of row that holds on to a speciality.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM specialities WHERE is_archived = 1"), 3);

  // Nothing names "chir", so its row is really removed and one tombstone records it.
  EXPECT_EQ(remove("chir"), json({{"archived", false}, {"sessionsAffected", 0}}));
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM specialities WHERE id = 'chir'"), 0);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM sync_tombstones WHERE table_name = "
                                "'specialities' AND record_id = 'chir'"),
            1);
  // An unknown id gives the same answer as a removal, so the result does not tell whether a row
  // existed.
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

  // No filter means any speciality, not any session: s3 has none and stays out, as does s5 with
  // its trashed patient. The rest come newest first.
  const json all = sessions_of(std::nullopt);
  std::vector<std::string> ids;
  for (const auto& s : all) ids.push_back(s["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"s4", "s2", "s1"}));

  const json ortho_list = sessions_of(std::string("ortho"));
  const json* ortho = &ortho_list;
  ASSERT_EQ(ortho->size(), 2u);
  const json& first = (*ortho)[1];
  EXPECT_EQ(first.size(), 13u);
  // ph2 is in the trash, so one photo counts, and the latest time is the exif time of ph1 rather
  // than its creation time.
  EXPECT_EQ(first["photosCount"], 1);
  // Counts the patient's sessions within the speciality of the row: s1 and s2, without the "endo"
  // session s4.
  EXPECT_EQ(first["sessionsCount"], 2);
  EXPECT_EQ(first["lastPhotoAt"], "2023-12-31 08:00:00");
  EXPECT_EQ(first["patientDateNaissance"], "2010-04-04");
  EXPECT_EQ(first["scenarioId"], nullptr);
  EXPECT_EQ((*ortho)[0]["title"], nullptr);
  // A session without photos has a null time here, not an empty string.
  EXPECT_EQ((*ortho)[0]["lastPhotoAt"], nullptr);

  sql::Db& d = db();
  // The JSON array narrows the list but does not override the other rules: s5 is asked for and
  // still left out because its patient is trashed.
  auto listed = query_sessions_by_specialty(d, std::nullopt, std::string(R"(["s1","s4","s5"])"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 2u);
}

// A practice where the written list has every shape to get right: sessions of equal times
// (their order comes from the table, not the ids), texts to escape, absent values, trashed and
// missing rows, one patient's several sessions of one speciality.
class SpecialitySessionTextTest : public SpecialitiesTest {
 protected:
  // The digit in each t id picks its patient and speciality: odd goes to p1 and even to p2, and
  // multiples of three are "endo". This works on the character code because '0' is 48, a multiple
  // of both 2 and 3. So t7 is p1 and "ortho", t6 is p2 and "endo".
  void SetUp() override {
    SpecialitiesTest::SetUp();
    patient("p1", "Martin", "Zoé", "2010-04-04");
    patient("p2", "O\"Brien \\ tab\there", "Ève 🦷");
    patient("p3", "Gone", "X");
    exec("UPDATE patients SET deleted_at = datetime('now') WHERE id = 'p3'");
    exec("INSERT INTO shooting_scenarios (id, name) VALUES ('sc1', 'Bilan')");
    // Equal times in an order of the table that neither the ids nor the patients follow.
    for (const char* id : {"t7", "t2", "t9", "t1", "t5", "t3", "t8", "t4", "t6"})
      session(id, id[1] % 2 ? "p1" : "p2", std::string("Séance ") + id,
              id[1] % 3 ? "ortho" : "endo", "2024-03-01 09:00:00");
    // u1 and u2 belong in the list, one newer and one older than the t sessions. The other three
    // must stay out, for lack of a speciality, as a trashed session, and for a trashed patient.
    session("u1", "p1", std::nullopt, "ortho", "2024-05-01 10:00:00");
    session("u2", "p2", "Ligne\nà la ligne", "endo", "2024-02-01 10:00:00");
    session("u3", "p1", "Sans spé", std::nullopt, "2024-06-01 10:00:00");
    session("u4", "p1", "Corbeille", "ortho", "2024-06-02 10:00:00");
    session("u5", "p3", "Patient parti", "ortho", "2024-06-03 10:00:00");
    exec("UPDATE sessions SET deleted_at = datetime('now') WHERE id = 'u4'");
    // Same creation time, captured apart: the capture time orders them.
    exec("UPDATE sessions SET captured_at = '2024-03-02 00:00:00' WHERE id IN ('t4', 't6')");
    exec("UPDATE sessions SET scenario_id = 'sc1' WHERE id IN ('t1', 'u2')");
    // Names a scenario that has no row.
    exec("UPDATE sessions SET scenario_id = 'gone' WHERE id = 't2'");
    // Numbers the photos in this order: ph0 to ph2 go to t1, ph3 to t4, ph4 to u1, and ph5 and ph6
    // to u2. Later tests refer to them by these ids.
    int n = 0;
    for (const char* sid : {"t1", "t1", "t1", "t4", "u1", "u2", "u2"})
      photo("ph" + std::to_string(n++), sid);
    // Even rowids get an exif time and odd ones an old creation time, so both sources of a photo's
    // time occur in the lists.
    exec("UPDATE photos SET captured_at_exif = '2023-01-0' || rowid WHERE rowid % 2 = 0");
    exec("UPDATE photos SET created_at = '2022-12-31 23:59:59' WHERE rowid % 2 = 1");
    exec("UPDATE photos SET deleted_at = datetime('now') WHERE id = 'ph5'");
  }
};

TEST_F(SpecialitySessionTextTest, WrittenTextIsTheSortedValuesDumpedOnTheIndexToo) {
  const std::vector<std::optional<std::string>> filters = {
      std::nullopt, std::string("ortho"), std::string("endo"), std::string("inconnue")};
  // The grouped statement sorts its rows itself before the list's indexes exist.
  std::vector<std::string> sorted;
  // Must run before the indexes are made, as these texts are the reference for both statements
  // once the indexes exist.
  for (const auto& f : filters) sorted.push_back(grouped_text(f));
  ASSERT_TRUE(ensure_scale_indexes(db()));
  for (std::size_t i = 0; i < filters.size(); ++i) {
    SCOPED_TRACE(filters[i].value_or("(toutes)"));
    EXPECT_EQ(written_text(filters[i]), sorted[i]);
    EXPECT_EQ(grouped_text(filters[i]), sorted[i]);
  }
  // Ties in table order, as the sort leaves them.
  std::vector<std::string> ids;
  for (const auto& e : json::parse(written_text(std::string("ortho")))) ids.push_back(e["id"]);
  // u1 is the newest and t4 has the later capture time. The other five share one time and follow
  // their insertion order: t7, t2, t1, t5, t8.
  EXPECT_EQ(ids, (std::vector<std::string>{"u1", "t4", "t7", "t2", "t1", "t5", "t8"}));
  // Position 6 follows from the order: u1, t4, t6, then the equal times t7, t2, t9, t1.
  const json t1 = json::parse(written_text(std::nullopt))[6];
  EXPECT_EQ(t1["id"], "t1");
  EXPECT_EQ(t1["photosCount"], 3);
  // p1 has four listed "ortho" sessions: t1, t5, t7 and u1. The trashed u4 is not counted.
  EXPECT_EQ(t1["sessionsCount"], 4);
  EXPECT_EQ(t1["scenarioId"], "sc1");
  EXPECT_EQ(written_text(std::string("inconnue")), "[]");
}

// Many sessions on a few times, so that every cut of the list's order falls inside a run of
// equal times; rows inserted out of time order, some patients and sessions trashed.
class SpecialityPiecesTest : public SpecialitySessionTextTest {
 protected:
  // Adds 90 sessions over four days and two capture hours, so eight distinct times with about
  // eleven sessions each. Successive rows fall on days 1, 4, 3, 2 and so on, which keeps table
  // order and time order apart.
  void SetUp() override {
    SpecialitySessionTextTest::SetUp();
    patient("q1", "Durand", "Léa");
    patient("q2", "Petit", "Noé");
    for (int i = 0; i < 90; ++i) {
      const std::string id = std::string("v").append(std::to_string(i));
      const std::string day = std::string("2024-04-0").append(1, char('1' + (i * 7) % 4));
      // One session in three goes to p3, whose patient row is trashed, so cuts in the order also
      // meet rows that the list must skip.
      session(id,
              i % 3 == 0   ? "q1"
              : i % 3 == 1 ? "q2"
                           : "p3",
              "Série " + id, i % 4 == 0 ? "endo" : "ortho", day + " 10:00:00");
      exec("UPDATE sessions SET captured_at = ?1 WHERE id = ?2",
           {day + (i % 5 < 2 ? " 08:00:00" : " 09:00:00"), id});
      // Photos go to one session in six, which leaves sessions with and without figures side by
      // side.
      if (i % 6 == 0) photo("p" + id, id);
    }
    exec("UPDATE sessions SET deleted_at = datetime('now') WHERE id IN ('v10', 'v33')");
    // Indexes and kept figures are made once the rows exist, so the figures are computed from
    // photos already there instead of being built up by the triggers.
    ASSERT_TRUE(ensure_scale_indexes(db()));
    ASSERT_TRUE(ensure_session_photo_stats(db()));
  }
};

TEST_F(SpecialityPiecesTest, ListReadInPiecesIsTheGroupedStatementsText) {
  const std::vector<std::optional<std::string>> filters = {std::nullopt, std::string("ortho"),
                                                           std::string("endo")};
  // Covers more readers than pieces, equal numbers, and more pieces than readers, since pieces may
  // have to wait for a free reader or leave some idle.
  for (int readers : {2, 3, 5}) {
    for (int pieces : {1, 3, 8}) {
      for (const auto& f : filters) {
        SCOPED_TRACE(std::to_string(readers) + " x " + std::to_string(pieces) + " " +
                     f.value_or("(toutes)"));
        // The counter shows that the list really was read in pieces. Without it, a silent fall
        // back to the single read would give the same text and pass.
        const std::uint64_t before = speciality_lists_read_in_pieces();
        auto r = write_sessions_by_specialty(db(), f, {1, readers, pieces, nullptr});
        ASSERT_TRUE(r && *r);
        EXPECT_EQ(speciality_lists_read_in_pieces(), before + 1);
        // Comparing the whole text catches a session lost, repeated or moved at a cut.
        EXPECT_EQ(**r, grouped_text(f));
      }
    }
  }
}

TEST_F(SpecialityPiecesTest, AWriteWhileTheReadersBeginIsReadAgainInOneState) {
  // A second connection to the same file is needed so that the write comes from outside the
  // connection that reads the list.
  auto other = sql::Db::open((root / "catalog.db").string());
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(other->busy_timeout(std::chrono::milliseconds(5000)));
  const std::uint64_t before = speciality_lists_read_in_pieces();
  // The last option is a callback, used here to commit a change while the readers are starting.
  // They could then see different states of the file, which must not be mixed in one list.
  auto r = write_sessions_by_specialty(
      db(), std::string("ortho"),
      {1, 3, 8, [&] {
         ASSERT_TRUE(other->execute("UPDATE patients SET nom = 'Renommé' WHERE id = 'q2'"));
       }});
  ASSERT_TRUE(r && *r);
  // The counter has not moved, so the answer came from the second, undivided read.
  EXPECT_EQ(speciality_lists_read_in_pieces(), before);
  // The new name shows that the write did happen and that the answer dates from after it.
  EXPECT_NE(r->value().find("Renommé"), std::string::npos);
  EXPECT_EQ(**r, grouped_text(std::string("ortho")));
}

// The kept figures of each session, or the photos' own, one line a session.
std::string stats_rows(sql::Db& db, bool fresh) {
  // The fresh form recomputes the figures from the photos not in the trash, using the exif time
  // and, without one, the creation time. It has no line for a session without such photos, so the
  // table must not keep a row for one either.
  const std::string rows =
      fresh ? "SELECT session_id AS s, COUNT(*) AS n, MAX(COALESCE(captured_at_exif, "
              "created_at)) AS t FROM photos WHERE deleted_at IS NULL GROUP BY session_id"
            : "SELECT session_id AS s, photos AS n, latest AS t FROM session_photo_stats";
  // quote() keeps types apart, so a number, a text, a blob and NULL cannot look alike. The outer
  // COALESCE turns the NULL that group_concat gives for no rows into an empty text.
  auto r = db.query_value<std::string>(
      "SELECT COALESCE(group_concat(quote(s) || ' ' || quote(n) || ' ' || quote(t), char(10)), "
      "'') FROM (" +
      rows + " ORDER BY s)");
  EXPECT_TRUE(r) << r.error();
  return r ? *r : "";
}

TEST_F(SpecialitySessionTextTest, KeptFiguresFollowEveryWriteOfThePhotos) {
  // The table starts from photos already present; from here on only the triggers keep it up to
  // date.
  ASSERT_TRUE(ensure_scale_indexes(db()));
  ASSERT_TRUE(ensure_session_photo_stats(db()));
  // Each write on top of the ones before; a session that gains, loses, or no longer has photos.
  const std::vector<std::string> writes = {
      "",
      "UPDATE photos SET session_id = 't4' WHERE id = 'ph0'",
      "UPDATE photos SET session_id = 'u3' WHERE id = 'ph3'",
      "UPDATE photos SET deleted_at = datetime('now') WHERE id IN ('ph4', 'ph0')",
      "UPDATE photos SET deleted_at = NULL WHERE id = 'ph5'",
      "UPDATE photos SET captured_at_exif = '2030-01-01' WHERE id = 'ph1'",
      "UPDATE photos SET captured_at_exif = NULL WHERE id = 'ph1'",
      "UPDATE photos SET created_at = '2031-05-05 00:00:00' WHERE id = 'ph2'",
      "INSERT INTO photos (id, session_id, created_at) VALUES ('ph9', 't7', '2019-01-01')",
      "INSERT INTO photos (id, session_id, created_at) VALUES ('ph10', 't7', '2018-01-01')",
      "INSERT INTO photos (id, session_id, captured_at_exif) VALUES ('ph11', 't7', '2020-01-01')",
      "INSERT INTO photos (id, session_id, deleted_at) VALUES ('ph12', 't5', '2020-01-01')",
      "INSERT INTO photos (id, session_id, captured_at_exif) VALUES ('ph13', 't5', '2017-01-01')",
      "DELETE FROM photos WHERE id = 'ph13'",
      "UPDATE photos SET captured_at_exif = '2000-01-01' WHERE id = 'ph10'",
      "UPDATE photos SET captured_at_exif = '2040-01-01' WHERE id = 'ph10'",
      "UPDATE photos SET deleted_at = datetime('now') WHERE id = 'ph9'",
      "UPDATE photos SET created_at = '2015-01-01' WHERE id = 'ph12'",
      "UPDATE photos SET deleted_at = NULL WHERE id = 'ph12'",
      "UPDATE photos SET deleted_at = NULL WHERE id = 'ph9'",
      "DELETE FROM photos WHERE id = 'ph9'",
      "UPDATE photos SET deleted_at = datetime('now') WHERE id = 'ph11'",
      "DELETE FROM photos WHERE id = 'ph11'",
      "DELETE FROM photos WHERE id = 'ph6'",
      "UPDATE photos SET session_id = 'u1', deleted_at = NULL WHERE id = 'ph4'",
      "DELETE FROM photos WHERE session_id = 'u1'",
      "DELETE FROM sessions WHERE id = 't1'",
      // Ties on the latest time, taken away one at a time, then all at once.
      "INSERT INTO photos (id, session_id, captured_at_exif) VALUES ('q1', 't8', '2024-01-01'), "
      "('q2', 't8', '2024-01-01'), ('q3', 't8', '2023-06-01'), ('q4', 't8', '2024-01-01')",
      "UPDATE photos SET deleted_at = datetime('now') WHERE id = 'q1'",
      "DELETE FROM photos WHERE id = 'q2'",
      "UPDATE photos SET session_id = 't9' WHERE id = 'q4'",
      "UPDATE photos SET deleted_at = NULL WHERE id = 'q1'",
      "INSERT INTO photos (id, session_id, captured_at_exif) VALUES ('q5', 't8', '2024-01-01')",
      "UPDATE photos SET deleted_at = datetime('now') WHERE session_id = 't8'",
      "UPDATE photos SET deleted_at = NULL WHERE session_id = 't8'",
      "UPDATE photos SET captured_at_exif = '2024-01-01' WHERE session_id = 't8'",
      "UPDATE photos SET captured_at_exif = '2001-01-01' WHERE id = 'q5'",
      // A photo without an exif time whose creation time is the latest, beside photos whose
      // exif time is earlier than their own creation time.
      "INSERT INTO photos (id, session_id, captured_at_exif, created_at) VALUES ('r1', 't2', "
      "'2001-01-01', '2030-01-01'), ('r2', 't2', NULL, '2020-01-01'), ('r3', 't2', "
      "'2019-01-01', '2031-01-01')",
      "UPDATE photos SET deleted_at = datetime('now') WHERE id = 'r2'",
      "UPDATE photos SET deleted_at = NULL WHERE id = 'r2'",
      "UPDATE photos SET captured_at_exif = '2000-01-01' WHERE id = 'r2'",
      "UPDATE photos SET captured_at_exif = NULL WHERE id IN ('r1', 'r2')",
      "UPDATE photos SET captured_at_exif = created_at WHERE id = 'r1'",
      "UPDATE photos SET created_at = '1999-01-01' WHERE id = 'r1'",
      // Odd times: empty, a number, blobs (above every text), a text above every date; in a
      // session of no speciality, as the list fails on a blob.
      "INSERT INTO photos (id, session_id, captured_at_exif) VALUES ('o1', 'u3', ''), "
      "('o2', 'u3', 5), ('o3', 'u3', NULL), ('o4', 'u3', 'zzz'), ('o5', 'u3', NULL)",
      "UPDATE photos SET captured_at_exif = X'02' WHERE id IN ('o3', 'o5')",
      "UPDATE photos SET deleted_at = datetime('now') WHERE id = 'o3'",
      "DELETE FROM photos WHERE id = 'o5'",
      "UPDATE photos SET deleted_at = datetime('now') WHERE id IN ('o4', 'o2')",
      "UPDATE photos SET captured_at_exif = X'01' WHERE id = 'o1'",
      "UPDATE photos SET deleted_at = NULL WHERE id IN ('o2', 'o3')",
      // The last photo of a session trashed, restored, moved away and back, removed.
      "UPDATE photos SET deleted_at = datetime('now') WHERE session_id = 't4'",
      "UPDATE photos SET deleted_at = NULL WHERE session_id = 't4'",
      "UPDATE photos SET session_id = 't6' WHERE session_id = 't4'",
      "UPDATE photos SET session_id = 't4', captured_at_exif = '2050-01-01' WHERE session_id = "
      "'t6'",
      "DELETE FROM photos WHERE session_id = 't4'",
      // Moves: a trashed photo, then restored where it went; a session's latest, and every
      // photo of a session into one that has its own.
      "UPDATE photos SET session_id = 't5' WHERE id = 'o4'",
      "UPDATE photos SET deleted_at = NULL WHERE id = 'o4'",
      "UPDATE photos SET session_id = 'u2', captured_at_exif = '2024-01-01' WHERE id = 'o3'",
      "UPDATE photos SET session_id = 't8' WHERE session_id = 't2'",
      "UPDATE photos SET session_id = 't2', deleted_at = datetime('now') WHERE id = 'q5'",
  };
  // The writes build on one another, so their order matters: moving ph0 takes t1 from 3 photos to
  // 2 and t4 from 1 to 2, and after ph3 leaves and ph0 is trashed, t4 has none and must lose its
  // row.
  for (const auto& write : writes) {
    SCOPED_TRACE(write);
    // The empty entry checks the starting state before a first write.
    if (!write.empty()) exec(write);
    // If the figures were not in use, the list would be read another way and the comparisons below
    // would no longer test them, so the test stops here.
    ASSERT_EQ(session_photo_stats_kept(db()).value_or(false), true);
    EXPECT_EQ(stats_rows(db(), false), stats_rows(db(), true));
    // Checks the figures through the lists too, as that is where they are used.
    for (const auto& f : {std::optional<std::string>(), std::optional<std::string>("ortho")})
      EXPECT_EQ(written_text(f), grouped_text(f));
  }
}

TEST_F(SpecialitySessionTextTest, AMissingTableOrTriggerFallsBackAndIsMadeAgainAtOpening) {
  ASSERT_TRUE(ensure_scale_indexes(db()));
  // Each removed while photos change behind it.
  const std::vector<std::pair<std::string, std::string>> removals = {
      {"DROP TRIGGER trg_session_photo_stats_insert",
       "INSERT INTO photos (id, session_id) VALUES ('ph9', 't7')"},
      {"DROP TRIGGER trg_session_photo_stats_delete", "DELETE FROM photos WHERE id = 'ph0'"},
      {"DROP TRIGGER trg_session_photo_stats_update",
       "UPDATE photos SET captured_at_exif = '2030-01-01' WHERE id = 'ph6'"},
  };
  // Each turn repairs, removes one trigger, and then makes the very change which that trigger
  // would have recorded, so the table is out of date and not merely unguarded.
  for (const auto& [removal, write] : removals) {
    SCOPED_TRACE(removal);
    ASSERT_TRUE(ensure_session_photo_stats(db()));
    exec(removal);
    exec(write);
    // The table still exists at this point; one absent trigger is enough for its figures to count
    // as not kept.
    EXPECT_EQ(session_photo_stats_kept(db()).value_or(true), false);
    // The list must stay right although the table is stale, so it has to be computed from the
    // photos.
    EXPECT_EQ(written_text(std::nullopt), grouped_text(std::nullopt));
    ASSERT_TRUE(ensure_session_photo_stats(db()));
    EXPECT_EQ(session_photo_stats_kept(db()).value_or(false), true);
    // Putting the trigger back would not be enough: the figures missed in the meantime must be
    // recomputed as well.
    EXPECT_EQ(stats_rows(db(), false), stats_rows(db(), true));
    EXPECT_EQ(written_text(std::nullopt), grouped_text(std::nullopt));
  }
}

TEST_F(SpecialitySessionTextTest, TriggersLeftWithoutTheirTableAreMadeWholeAtTheNextRead) {
  ASSERT_TRUE(ensure_scale_indexes(db()));
  ASSERT_TRUE(ensure_session_photo_stats(db()));
  // The triggers would fail every photo write: inside a caller's transaction the read falls
  // back, after it the table is made again.
  exec("DROP TABLE session_photo_stats");
  // Writes to sessions, not photos, because the photo triggers have no table to write to at this
  // point.
  exec("UPDATE sessions SET specialty_id = 'ortho' WHERE id = 'u2'");
  // From here to COMMIT the read must leave the schema alone, so the figures are still not kept
  // while the list is right.
  exec("BEGIN");
  EXPECT_EQ(session_photo_stats_kept(db()).value_or(true), false);
  EXPECT_EQ(written_text(std::nullopt), grouped_text(std::nullopt));
  exec("COMMIT");
  // Outside a transaction the same read makes the table again, with no call to
  // ensure_session_photo_stats; the next line sees the result.
  EXPECT_EQ(written_text(std::nullopt), grouped_text(std::nullopt));
  EXPECT_EQ(session_photo_stats_kept(db()).value_or(false), true);
  // Photo writes work again, and the triggers bring the new table up to date.
  exec("UPDATE photos SET deleted_at = datetime('now') WHERE id = 'ph0'");
  exec("INSERT INTO photos (id, session_id, captured_at_exif) VALUES ('ph9', 'u2', '2030-01-01')");
  EXPECT_EQ(stats_rows(db(), false), stats_rows(db(), true));
  EXPECT_EQ(written_text(std::nullopt), grouped_text(std::nullopt));
}

TEST_F(SpecialitySessionTextTest, ATriggerOfAnotherVersionIsReplacedAtOpening) {
  ASSERT_TRUE(ensure_scale_indexes(db()));
  ASSERT_TRUE(ensure_session_photo_stats(db()));
  // Under the name of one that keeps the figures, one that keeps nothing.
  exec("DROP TRIGGER trg_session_photo_stats_update");
  // The name and the event match, so a check for the trigger's presence alone would accept it; its
  // body has to be compared.
  exec(
      "CREATE TRIGGER trg_session_photo_stats_update AFTER UPDATE ON photos BEGIN SELECT 1; "
      "END");
  ASSERT_TRUE(ensure_session_photo_stats(db()));
  // With the empty trigger still in place this change would be missed and the kept figures would
  // differ from the fresh ones.
  exec("UPDATE photos SET deleted_at = datetime('now') WHERE id = 'ph0'");
  EXPECT_EQ(stats_rows(db(), false), stats_rows(db(), true));
  // Its own triggers it leaves as they are: no write at each opening.
  const auto version = db().query_value<std::int64_t>("PRAGMA schema_version");
  ASSERT_TRUE(ensure_session_photo_stats(db()));
  // SQLite raises schema_version with each change of the schema, so an equal number means that no
  // trigger was dropped or created. The two defaults differ so that two failed reads do not
  // compare as equal.
  EXPECT_EQ(db().query_value<std::int64_t>("PRAGMA schema_version").value_or(-1),
            version.value_or(-2));
}

TEST_F(SpecialitySessionTextTest, ATextThatIsNotUtf8GoesOutAsValuesAndFailsItsDumpAsBefore) {
  ASSERT_TRUE(ensure_scale_indexes(db()));
  // The cast keeps the bytes as they are, which puts text that is not valid UTF-8 into a name.
  exec("UPDATE patients SET nom = CAST(X'4DE9' AS TEXT) WHERE id = 'p2'");
  auto written = write_sessions_by_specialty(db(), std::nullopt);
  ASSERT_TRUE(written) << written.error();
  // The call succeeds but gives no text: this is the sign to use the values instead, not an error.
  EXPECT_FALSE(*written);
  auto answer = list_sessions_by_specialty(state, std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  // The public call falls back to the json form by itself, so its callers must handle both forms
  // of the answer.
  ASSERT_TRUE(std::holds_alternative<json>(*answer));
  const json& values = std::get<json>(*answer);
  // The nine t sessions with u1 and u2; the rows of p2 are kept in the list in spite of the name.
  EXPECT_EQ(values.size(), 11u);
  // The failure moves to the moment the values are dumped, where json throws on invalid UTF-8.
  EXPECT_THROW((void)values.dump(), json::type_error);
  // A session of the other patient alone is written.
  exec("UPDATE sessions SET specialty_id = 'paro' WHERE id = 't1'");
  // t1 belongs to p1 and is the one session of this speciality, so the text is written: what
  // matters is the rows in the list, not the rest of the table.
  EXPECT_EQ(written_text(std::string("paro")), grouped_text(std::string("paro")));
}

TEST_F(SpecialitySessionTextTest, ARowOfTheWrongTypeFailsWithTheGroupedStatementsText) {
  ASSERT_TRUE(ensure_scale_indexes(db()));
  // Each alone, then the two whose columns are read last together: the first column read
  // names the failure. From the photos, then from the kept figures.
  const std::vector<std::vector<std::string>> cases = {
      {"UPDATE sessions SET title = X'00' WHERE id = 't5'"},
      {"UPDATE sessions SET id = NULL WHERE id = 't8'"},
      {"UPDATE patients SET date_naissance = X'01' WHERE id = 'p2'"},
      {"UPDATE photos SET captured_at_exif = X'02' WHERE id = 'ph4'"},
      {"INSERT INTO shooting_scenarios (id, name) VALUES (X'03', 'Blob')",
       "UPDATE sessions SET scenario_id = X'03' WHERE id = 'u1'"},
      {"UPDATE photos SET captured_at_exif = X'02' WHERE id = 'ph4'",
       "INSERT INTO shooting_scenarios (id, name) VALUES (X'03', 'Blob')",
       "UPDATE sessions SET scenario_id = X'03' WHERE id = 'u1'"},
  };
  // The figures are made on the second pass, so the first one reads the photos themselves.
  for (const bool kept : {false, true}) {
    if (kept) {
      ASSERT_TRUE(ensure_session_photo_stats(db()));
    }
    for (const auto& statements : cases) {
      SCOPED_TRACE(statements.back());
      // Undoes each case so that the next starts from sound rows. ROLLBACK TO leaves the savepoint
      // open, which is why a RELEASE follows it.
      exec("SAVEPOINT wrong_type");
      for (const auto& sql : statements) exec(sql);
      auto grouped = query_sessions_by_specialty(db(), std::string("ortho"), std::nullopt);
      auto written = write_sessions_by_specialty(db(), std::string("ortho"));
      ASSERT_FALSE(grouped);
      ASSERT_FALSE(written);
      // Both must fail with the same text, so a caller cannot tell which of the two read the list.
      EXPECT_EQ(written.error(), grouped.error());
      exec("ROLLBACK TO wrong_type");
      exec("RELEASE wrong_type");
    }
  }
}

// The written strings against json's own writing: escapes, every kind of malformed UTF-8 it
// refuses, and random bytes near the edges of the encoding.
TEST(SpecialitySessionText, StringsAreWrittenAsDumpWritesThemOrRefusedAsItRefuses) {
  // json's strict dump throws on invalid UTF-8; nullopt stands for that refusal, so acceptance and
  // output are compared in one step.
  auto dumped = [](const std::string& s) -> std::optional<std::string> {
    try {
      return json(s).dump();
    } catch (const json::exception&) {
      return std::nullopt;
    }
  };
  auto written = [](const std::string& s) -> std::optional<std::string> {
    // Starts with a character already in the buffer: if the function overwrote instead of
    // appending, dropping the first character would cut the opening quote and the comparison would
    // fail.
    std::string out = "x";
    if (!append_json_string(out, s)) return std::nullopt;
    return out.substr(1);
  };
  // The string with a NUL inside is given its length of 8, as it would otherwise end at the NUL.
  std::vector<std::string> cases = {"",
                                    "plain",
                                    "Zoé",
                                    "\"quoted\" \\ back",
                                    std::string("nul\0byte", 8),
                                    "\x01\x1f\x7f",
                                    "\b\t\n\f\r",
                                    "🦷 U+1F9B7",
                                    "\xc3",
                                    "\xc0\xaf",
                                    "\xc1\xbf",
                                    "\xe0\x9f\xbf",
                                    "\xe0\xa0\x80",
                                    "\xed\x9f\xbf",
                                    "\xed\xa0\x80",
                                    "\xef\xbf\xbf",
                                    "\xf0\x8f\xbf\xbf",
                                    "\xf0\x90\x80\x80",
                                    "\xf4\x8f\xbf\xbf",
                                    "\xf4\x90\x80\x80",
                                    "\xf5\x80\x80\x80",
                                    "\xff",
                                    "\x80",
                                    "a\xe2\x82",
                                    "\xe2\x82\xac end"};
  // A fixed seed gives the same strings in each run, so a failure can be repeated. The unsigned
  // arithmetic wraps around by definition, and the value is taken from the higher bits.
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0xFF; };
  const unsigned char pool[] = {'a',  '"',  '\\', 0x01, 0x1f, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0,
                                0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    // Lengths run from 0 to 5, enough for a sequence to be cut short or followed by another.
    for (unsigned len = next() % 6; len > 0; --len) s += char(pool[next() % sizeof pool]);
    cases.push_back(s);
  }
  int refused = 0;
  for (const auto& s : cases) {
    const auto expected = dumped(s);
    refused += !expected;
    // Stops at the first difference and prints the string with its bytes escaped, as many of them
    // are not printable.
    ASSERT_EQ(written(s), expected) << ::testing::PrintToString(s);
  }
  // Guards the test itself: if few of the strings were refused, agreement would say little about
  // malformed input.
  EXPECT_GT(refused, 1000);
}

TEST(SpecialityParams, ArrayFormsAndMissingFields) {
  // Three elements are accepted, so the last field, the choice for an archived speciality, may be
  // left out of the array; the null gives no sort order.
  auto three = CreateSpecialityParams::from_json(json::parse(R"(["L","#000000",null])"));
  ASSERT_TRUE(three) << three.error();
  EXPECT_FALSE(three->sort_order);
  // With two elements the sort order is missing as well, and the message names the full count of
  // 4.
  EXPECT_EQ(CreateSpecialityParams::from_json(json::parse(R"(["L","#000000"])")).error(),
            "invalid length 2, expected struct CreateSpecialityParams with 4 elements");
  EXPECT_EQ(CreateSpecialityParams::from_json(json::parse(R"({"color":"#000000"})")).error(),
            "missing field `label`");
  // 2147483648 is one more than the largest 32-bit signed integer, and it is refused instead of
  // wrapping to a negative order.
  EXPECT_EQ(CreateSpecialityParams::from_json(
                json::parse(R"({"label":"L","color":"#000000","sortOrder":2147483648})"))
                .error(),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(RenameSpecialityParams::from_json(json::parse(R"(["id"])")).error(),
            "invalid length 1, expected struct RenameSpecialityParams with 2 elements");
  // Null is a valid value here and leaves specialty_id empty, whereas creating a clinical case
  // refuses a null speciality.
  auto cleared = SetSessionSpecialtyParams::from_json(json::parse(R"(["s1",null])"));
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_FALSE(cleared->specialty_id);
}

}  // namespace
}  // namespace zv::catalog::testing
