/*
 * Checks the class catalogue and the class list kept on each session: how ids and labels are
 * cleaned, how classes are created, renamed, archived or removed, and which calls write to the
 * database. Ids reach a session as JSON text in sessions.class_ids, which the class list reads
 * back for its usage counts and class_delete for its choice between archiving and removing. The
 * fixture starts from an empty classes table, so sort orders can be stated exactly; raw SQL
 * supplies states that the functions themselves would not write.
 */
#include "zelvio/catalog/patients/classes.h"

#include <gtest/gtest.h>

#include "patient_fixture.h"

namespace zv::catalog::testing {
namespace {

TEST(ClassIds, EncodeAndParseKeepTrimmedDistinctTexts) {
  EXPECT_EQ(encode_class_ids({" c1 ", "c2", "c1", "", "\u00a0"}), R"(["c1","c2"])");
  EXPECT_EQ(encode_class_ids({"Élan"}), R"(["Élan"])");
  // With no id left the result is nullopt rather than "[]", which is why an emptied session list
  // is stored as NULL further down.
  EXPECT_EQ(encode_class_ids({}), std::nullopt);
  EXPECT_EQ(encode_class_ids({" ", ""}), std::nullopt);

  // Parsing has no failure result: absent, blank or malformed text and JSON that is not an array
  // give an empty list, and elements that are not strings are dropped one by one.
  const std::pair<std::optional<std::string>, std::vector<std::string>> cases[] = {
      {std::nullopt, {}}, {"  ", {}},
      {"not json", {}},   {R"({"a":"b"})", {}},
      {R"("c1")", {}},    {R"(["c1"," c1 ",3,null,{"x":1},"","c2"])", {"c1", "c2"}},
  };
  for (const auto& [stored, expected] : cases)
    EXPECT_EQ(parse_class_ids(stored), expected) << stored.value_or("NULL");
}

TEST(ClassLabels, NormalisedAndBounded) {
  // Inner runs of whitespace, the no-break space included, shrink to one space as well as the ends
  // being trimmed.
  EXPECT_EQ(normalize_class_label("  Classe \t II\u00a0 /2  ").value_or("?"), "Classe II /2");
  for (const char* blank : {"", "   ", "\t\u00a0\u3000"})
    EXPECT_EQ(normalize_class_label(blank).error(), "Le nom de la classe ne peut pas être vide");
  // Eighty "é" take 160 bytes in UTF-8 and still pass, so the limit counts characters; one more
  // letter makes 81 and is refused.
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "é";
  EXPECT_TRUE(normalize_class_label(eighty));
  EXPECT_EQ(normalize_class_label(eighty + "e").error(),
            "Nom de classe trop long (80 caractères au plus)");
}

using NewCatalogueClassesTest = PatientsTest;

TEST_F(NewCatalogueClassesTest, BuiltInClassesAreListedUnused) {
  auto l = class_list(state);
  ASSERT_TRUE(l) << l.error();
  ASSERT_GE(l->size(), 14u);
  EXPECT_EQ((*l)[0]["id"], "cls_classe_1");
  for (const auto& c : *l) EXPECT_EQ(c["sessionCount"], 0) << c.dump();
}

// Removes the built-in classes so that the first class made gets sort order 0, and adds one
// patient for the sessions to belong to.
class ClassesTest : public PatientsTest {
 protected:
  void SetUp() override {
    PatientsTest::SetUp();
    exec("DELETE FROM classes");
    patient("p1", "A", "B");
  }
  // A function returning a value cannot use ASSERT, so a failure is recorded and a null json
  // returned instead of dereferencing an error.
  json make(const std::string& label) {
    auto r = class_create(state, label);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
  json list() {
    auto r = class_list(state);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
  // Writes the column directly, past session_set_classes, so a test can store repeats or text that
  // is not JSON.
  void session_with(const std::string& sid, const std::string& class_ids) {
    session(sid, "p1");
    exec("UPDATE sessions SET class_ids = ? WHERE id = ?", {class_ids, sid});
  }
};

TEST_F(ClassesTest, CreateRenameAndReactivateByFoldedName) {
  const json first = make("  Classe   II ");
  EXPECT_EQ(first["label"], "Classe II");
  EXPECT_EQ(first["sortOrder"], 0);
  EXPECT_EQ(first["isArchived"], false);
  EXPECT_EQ(first["sessionCount"], 0);
  const std::string id = first["id"];
  // 36 is the 4 characters of "cls_" plus 32 more.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.rfind("cls_", 0), 0u);
  EXPECT_EQ(make("Béance")["sortOrder"], 1);

  EXPECT_EQ(class_create(state, "classe ii").error(), "Une classe avec ce nom existe déjà");
  // On a state with no catalogue open the blank label is still what gets reported, so the label is
  // checked first.
  CatalogState closed;
  EXPECT_EQ(class_create(closed, " ").error(), "Le nom de la classe ne peut pas être vide");

  // An archived class comes back under its id, with the spelling just typed, at the end.
  session_with("s1", "[\"" + id + "\"]");
  auto removed = class_delete(state, id);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, json({{"archived", true}, {"sessionsAffected", 1}}));
  // The id "other" does not exist, yet the name clash is the error: names are compared before the
  // id is looked up, and an archived class still holds its name.
  EXPECT_EQ(class_rename(state, "other", "CLASSE II").error(),
            "Une classe avec ce nom existe déjà");
  const json back = make("CLASSE ii");
  EXPECT_EQ(back["id"], id);
  EXPECT_EQ(back["label"], "CLASSE ii");
  // The other class has sort order 1, so the one brought back gets 2 instead of its former 0.
  EXPECT_EQ(back["sortOrder"], 2);
  EXPECT_EQ(back["sessionCount"], 1);

  EXPECT_TRUE(class_rename(state, id, "Classe II"));
  EXPECT_EQ(value("SELECT label FROM classes WHERE id = ?", {id}), "Classe II");
  EXPECT_EQ(class_rename(state, "unknown", "Libre").error(), "Classe introuvable");
  // The comparison ignores accents as well as case: "beance" meets "Béance".
  EXPECT_EQ(class_rename(state, id, "beance").error(), "Une classe avec ce nom existe déjà");
}

TEST_F(ClassesTest, ListOrderAndUsageCounts) {
  exec(
      "INSERT INTO classes (id, label, sort_order, is_archived) VALUES "
      "('a', 'zeta', 0, 1), ('b', 'beta', 5, 0), ('c', 'Alpha', 5, 0), ('d', 'gamma', 1, 0)");
  session_with("s1", R"(["b","c","b"])");
  session_with("s2", R"(["b"])");
  session_with("s3", "not json");
  session_with("s4", R"(["a"])");
  exec("UPDATE sessions SET deleted_at = datetime('now') WHERE id = 's4'");
  const json l = list();
  std::vector<std::string> ids;
  for (const auto& c : l) ids.push_back(c["id"]);
  // The archived class comes last despite its sort order 0. Then 1 precedes 5, and the tie at 5
  // goes by label, against both id and insertion order.
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "c", "b", "a"}));
  // Two mentions in s1 and one in s2; the unreadable list of s3 adds nothing and does not fail the
  // listing.
  EXPECT_EQ(l[2]["sessionCount"], 3);  // a repeat inside one list counts again
  EXPECT_EQ(l[1]["sessionCount"], 1);
  EXPECT_EQ(l[3]["sessionCount"], 0);
  EXPECT_EQ(l[3]["isArchived"], true);

  // Only trashed sessions use "a": it goes for good, and the trashed list keeps its id.
  auto gone = class_delete(state, "a");
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(*gone, json({{"archived", false}, {"sessionsAffected", 0}}));
  EXPECT_EQ(value("SELECT class_ids FROM sessions WHERE id = 's4'"), R"(["a"])");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM sync_tombstones WHERE table_name = "
                                "'classes' AND record_id = 'a'"),
            1);
}

TEST_F(ClassesTest, EnabledSettingWritesOnlyChanges) {
  // Each value_or here supplies the opposite of the expected value, so an error fails the check
  // too.
  EXPECT_EQ(classes_get_enabled(state).value_or(true), false);
  EXPECT_EQ(classes_set_enabled(state, true).value_or(false), true);
  EXPECT_EQ(classes_get_enabled(state).value_or(false), true);
  // The old time and the synced status act as markers: a write would replace them. Setting the
  // same value returns false and leaves both.
  exec("UPDATE cabinet_settings SET updated_at = '2020-01-01 00:00:00', sync_status = 'synced'");
  EXPECT_EQ(classes_set_enabled(state, true).value_or(true), false);
  EXPECT_EQ(value("SELECT updated_at || ' ' || sync_status FROM cabinet_settings "
                  "WHERE id = 'classes_enabled'"),
            "2020-01-01 00:00:00 synced");
  EXPECT_EQ(classes_set_enabled(state, false).value_or(false), true);
  EXPECT_EQ(value("SELECT value || ' ' || sync_status FROM cabinet_settings "
                  "WHERE id = 'classes_enabled'"),
            "false pending");
  exec("UPDATE cabinet_settings SET value = ' true ' WHERE id = 'classes_enabled'");
  EXPECT_EQ(classes_get_enabled(state).value_or(false), true);
  // Surrounding spaces are tolerated, but a quoted JSON string does not count as true.
  exec("UPDATE cabinet_settings SET value = '\"true\"' WHERE id = 'classes_enabled'");
  EXPECT_EQ(classes_get_enabled(state).value_or(true), false);
}

TEST_F(ClassesTest, SessionClassListsAreNormalisedAndRewrittenOnlyWhenChanged) {
  session("s1", "p1");
  EXPECT_EQ(session_set_classes(state, "nope", {"x"}).error(), "Séance introuvable");
  // Reading an unknown session gives an empty list, whereas writing to one is an error.
  EXPECT_EQ(session_get_classes(state, "nope").value_or({"?"}), std::vector<std::string>{});

  ASSERT_TRUE(session_set_classes(state, "s1", {" k1", "k1", "", "k2"}));
  EXPECT_EQ(value("SELECT class_ids FROM sessions"), R"(["k1","k2"])");
  exec("UPDATE sessions SET updated_at = '2020-01-01 00:00:00'");
  // "k2 " trims to the stored id, so nothing changes and the time stays.
  ASSERT_TRUE(session_set_classes(state, "s1", {"k1", "k2 "}));
  EXPECT_EQ(value("SELECT updated_at FROM sessions"), "2020-01-01 00:00:00");
  EXPECT_EQ(session_get_classes(state, "s1").value_or({}), (std::vector<std::string>{"k1", "k2"}));

  ASSERT_TRUE(session_set_classes(state, "s1", {}));
  EXPECT_EQ(text("SELECT class_ids FROM sessions"), std::nullopt);
  EXPECT_NE(value("SELECT updated_at FROM sessions"), "2020-01-01 00:00:00");

  // A stored list in another spelling of the same ids is not rewritten.
  exec("UPDATE sessions SET class_ids = '[ \"k1\", 7 ]', updated_at = '2020-01-01 00:00:00'");
  ASSERT_TRUE(session_set_classes(state, "s1", {"k1"}));
  // A rewrite would have left ["k1"], without the number and the spaces.
  EXPECT_EQ(value("SELECT class_ids FROM sessions"), "[ \"k1\", 7 ]");
}

}  // namespace
}  // namespace zv::catalog::testing
