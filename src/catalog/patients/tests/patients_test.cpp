/*
 * Checks the patient operations, from parsing their arguments to what they leave in the database.
 * The parsing tests need no catalogue. Most others seed rows with the fixture's SQL helpers, call
 * an operation on the fixture's state and compare its answer or the stored columns read back with
 * SQL. The last test uses a state that holds no catalogue. Error texts are compared in full or by
 * their beginning, so rewording one breaks a test.
 */
#include "zelvio/catalog/patients/patients.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "patient_fixture.h"
#include "zelvio/core/log.h"
#include "zelvio/core/log_capture.h"
#include "zelvio/core/uuid.h"

namespace zv::catalog::testing {
namespace {

using log::LogCapture;

// ---- argument records ----

template <class T>
std::string read_error(const char* text) {
  // Turns either outcome into text, so that record types with different results fit one table;
  // "ok" shows up when an input was accepted by mistake.
  auto r = T::from_json(json::parse(text));
  return r ? std::string("ok") : r.error();
}

TEST(PatientParams, ReadingFailuresNameTheFirstFault) {
  // The function pointer selects the record type, as each instantiation of read_error has the same
  // signature.
  struct Case {
    std::string (*read)(const char*);
    const char* input;
    const char* expected;
  };
  // Types are strict: neither the string "true" nor the number 1 passes for a boolean. In the case
  // with two bad members, email's 2 is reported although telephone stands first in the text. The
  // array form needs its exact length, so 9 and 11 elements both fail against 10, with different
  // messages.
  const Case cases[] = {
      {read_error<CreatePatientParams>, "{}", "missing field `nom`"},
      {read_error<CreatePatientParams>, R"({"nom":"A"})", "missing field `prenom`"},
      {read_error<EnsurePatientParams>, R"({"nom":"A"})", "missing field `id`"},
      {read_error<EnsurePatientParams>, R"({"id":"x","nom":null,"prenom":"B"})",
       "invalid type: null, expected a string"},
      {read_error<CreatePatientParams>, R"({"nom":"A","prenom":"B","isDemo":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {read_error<CreatePatientParams>, R"({"nom":"A","prenom":"B","isDemo":1})",
       "invalid type: integer `1`, expected a boolean"},
      {read_error<CreatePatientParams>, R"({"id":5,"nom":"A","prenom":"B"})",
       "invalid type: integer `5`, expected a string"},
      // A bad member is reported before a missing key, the first in key order.
      {read_error<CreatePatientParams>, R"({"telephone":1,"email":2})",
       "invalid type: integer `2`, expected a string"},
      {read_error<CreatePatientParams>, R"("x")",
       "invalid type: string \"x\", expected struct CreatePatientParams"},
      {read_error<CreatePatientParams>, R"([null,"A","B",null,null,null,null,null,null])",
       "invalid length 9, expected struct CreatePatientParams with 10 elements"},
      {read_error<CreatePatientParams>, R"([null,"A","B",null,null,null,null,null,null,null,null])",
       "invalid length 11, expected fewer elements in array"},
      {read_error<ProfileSourceHint>, R"(["p"])",
       "invalid length 1, expected struct ProfileSourceHint with 2 elements"},
      {read_error<UpdatePatientParams>, R"({"id":"p","nom":[1]})",
       "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;
}

TEST(PatientParams, ObjectAndArrayFormsGiveTheSameRecord) {
  auto obj = CreatePatientParams::from_json(json::parse(
      R"({"nom":"A","prenom":"B","date_naissance":"x","extra":{"k":[1]},"isDemo":null,"email":""})"));
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_FALSE(obj->id);
  EXPECT_FALSE(obj->date_naissance);  // the snake_case key is unknown, hence skipped
  EXPECT_FALSE(obj->is_demo);
  // An empty string is a given value, unlike null or a missing key; the update test relies on that
  // difference to blank an email.
  EXPECT_EQ(obj->email, std::optional<std::string>(""));

  // The array form goes by position: nom and prenom are second and third, is_demo is tenth, and
  // null leaves an optional field unset.
  auto arr = CreatePatientParams::from_json(
      json::parse(R"([null,"A","B",null,null,null,null,null,null,true])"));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->nom, "A");
  EXPECT_EQ(arr->prenom, "B");
  EXPECT_EQ(arr->is_demo, std::optional<bool>(true));

  auto hint =
      ProfileSourceHint::from_json(json::parse(R"({"patientId":"p","originalPath":"/a","z":1})"));
  ASSERT_TRUE(hint) << hint.error();
  EXPECT_EQ(hint->original_path, "/a");
}

// ---- patients ----

CreatePatientParams named(const std::string& nom, const std::string& prenom) {
  // Fills just the two names that creation requires; the optional fields stay unset until a test
  // sets them.
  CreatePatientParams p;
  p.nom = nom;
  p.prenom = prenom;
  return p;
}

class Patients : public PatientsTest {};

TEST_F(Patients, CreateMakesAnIdOrKeepsAPlainOneAndRefusesPaths) {
  auto made = patient_create(state, named("Durand", "Léa"));
  ASSERT_TRUE(made) << made.error();
  // A textual UUID has 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(made->size(), 36u);
  EXPECT_TRUE(is_uuid_text(*made));
  // Without an external system given, creation records the patient as "manual";
  // patient_ensure_exists uses "external" instead, as a later test shows.
  EXPECT_EQ(text("SELECT external_system FROM patients WHERE id = ?", {*made}), "manual");
  EXPECT_EQ(value<std::int64_t>("SELECT is_demo FROM patients WHERE id = ?", {*made}), 0);

  auto p = named("Durand", "Léa");
  p.id = "pvs-42";
  ASSERT_EQ(patient_create(state, p).value_or(""), "pvs-42");
  // Creating twice under one id must fail, not overwrite. The database's own wording follows the
  // prefix, so only the beginning is compared: rfind with position 0 finds a match at the start or
  // nowhere.
  auto again = patient_create(state, p);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().rfind("Erreur création patient: UNIQUE constraint failed", 0), 0u)
      << again.error();

  // The id becomes a folder name under media/patients, so an empty id, dot names, both kinds of
  // slash and a drive colon are refused by both operations that insert patients.
  for (const char* hostile : {"", ".", "..", "../x", "a/b", "a\\b", "C:x"}) {
    p.id = hostile;
    auto r = patient_create(state, p);
    ASSERT_FALSE(r) << hostile;
    EXPECT_EQ(r.error().rfind("Identifiant de patient invalide", 0), 0u) << r.error();
    EnsurePatientParams e{hostile, "N", "P", {}, {}, {}, {}};
    EXPECT_FALSE(patient_ensure_exists(state, e)) << hostile;
  }
  // The generated id and pvs-42 are the two rows; no refused call left one behind.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM patients"), 2);
}

TEST_F(Patients, ExternalSystemIsStoredTrimmedInLowerCaseAndFound) {
  auto p = named("Martin", "Paul");
  p.external_id = "A-17";
  // Blanks at both ends and capitals are there to be normalised before storing. The later search
  // with a capital É checks that lower-casing reaches beyond ASCII, which SQLite's built-in
  // lower() does not.
  p.external_system = "  VDDS-Média ";
  auto id = patient_create(state, p);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(text("SELECT external_system FROM patients WHERE id = ?", {*id}), "vdds-média");

  // The search arguments get the same treatment as stored values: the number is trimmed and the
  // system is compared in lower case.
  auto found = patient_find_by_external(state, " A-17 ", "VDDS-MÉDIA");
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->is_object()) << found->dump();
  EXPECT_EQ((*found)["id"], *id);
  EXPECT_EQ(found->size(), 11u);
  // A blank system finds nobody, which is a success holding JSON null. Falling back to json(1)
  // keeps an error from looking like that null.
  EXPECT_EQ(patient_find_by_external(state, "A-17", "  ").value_or(json(1)), json(nullptr));

  EnsurePatientParams e{"ext-1", "Roux", "Ana", {}, {"9"}, {"Romexis"}, {}};
  ASSERT_TRUE(patient_ensure_exists(state, e));
  EXPECT_EQ(text("SELECT external_system FROM patients WHERE id = 'ext-1'"), "romexis");
  EnsurePatientParams bare{"ext-2", "Roux", "Ana", {}, {}, {}, {}};
  ASSERT_TRUE(patient_ensure_exists(state, bare));
  EXPECT_EQ(text("SELECT external_system FROM patients WHERE id = 'ext-2'"), "external");

  UpdatePatientParams u;
  u.id = *id;
  u.external_system = "OrthoSoft";
  // An update normalises the system as creation does, so the lookup below must use the new
  // lower-case name.
  ASSERT_TRUE(patient_update(state, u));
  EXPECT_EQ(text("SELECT external_system FROM patients WHERE id = ?", {*id}), "orthosoft");

  ASSERT_TRUE(patient_delete(host::App(), state, *id));
  // The number and system still fit this patient, but a trashed patient is not found.
  EXPECT_EQ(patient_find_by_external(state, "A-17", "orthosoft").value_or(json(1)), json(nullptr));
}

TEST_F(Patients, EnsureExistsLeavesAnExistingPatientAndFlagsDemoOnce) {
  patient("p1", "Nom", "Prenom");
  // Starts from a trashed patient to show that ensuring an id does not bring it back.
  exec("UPDATE patients SET deleted_at = datetime('now'), deleted_root = id WHERE id = 'p1'");
  EnsurePatientParams e{"p1", "Autre", "Nom", {}, {}, {}, true};
  // The call succeeds with the existing id. The stored name wins over the given one, and the demo
  // flag is the one thing that changes, from 0 to 1.
  ASSERT_EQ(patient_ensure_exists(state, e).value_or(""), "p1");
  EXPECT_EQ(text("SELECT nom FROM patients WHERE id = 'p1'"), "Nom");
  EXPECT_EQ(value<std::int64_t>("SELECT is_demo FROM patients WHERE id = 'p1'"), 1);
  EXPECT_TRUE(text("SELECT deleted_at FROM patients WHERE id = 'p1'"));
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM patients"), 1);
}

TEST_F(Patients, UpdateChangesOnlyTheGivenFields) {
  patient("p1", "Nom", "Prenom", "1980-01-01");
  // A synced state and an old timestamp make it visible that an update sets the row back to
  // pending and renews updated_at.
  exec("UPDATE patients SET sync_status = 'synced', updated_at = '2000-01-01 00:00:00'");
  UpdatePatientParams u;
  u.id = "p1";
  u.nom = "Neuf";
  u.email = "";
  ASSERT_TRUE(patient_update(state, u));
  // Joining with NULL gives NULL in SQL, so this text also proves that the email was stored as an
  // empty string. The unset prenom and date keep their values.
  EXPECT_EQ(text("SELECT nom || '|' || prenom || '|' || date_naissance || '|' || email || '|' || "
                 "sync_status FROM patients"),
            "Neuf|Prenom|1980-01-01||pending");
  EXPECT_NE(text("SELECT updated_at FROM patients"), "2000-01-01 00:00:00");
  u.id = "nobody";
  // An unknown id changes no row, and that is not an error here, unlike in
  // patient_set_external_link.
  EXPECT_TRUE(patient_update(state, u));
}

TEST_F(Patients, ListFiltersPagesAndLeavesTheTrashOut) {
  patient("a", "Adam", "Zoé");
  patient("b", "Bernard", "Luc");
  patient("c", "Chevalier", "Ana");
  patient("d", "D'Amour", "Eve");
  patient("t", "Bertin", "Trash");
  exec("UPDATE patients SET deleted_at = datetime('now'), deleted_root = id WHERE id = 't'");
  // Only the column is set and no file is written, so the path can be built while the version
  // stays null.
  exec("UPDATE patients SET profil_picture = 'profile.jpg' WHERE id = 'a'");

  auto ids = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["id"]);
    return out;
  };
  auto all = patient_list(state, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"a", "b", "c", "d"}));
  const json& first = (*all)[0];
  EXPECT_EQ(first.size(), 16u);
  // The column holds a bare file name; the full path comes from the media folder, the patient id
  // and the profil folder.
  EXPECT_EQ(first["profilPicturePath"],
            (media() / "patients" / "a" / "profil" / "profile.jpg").string());
  EXPECT_TRUE(first["profilVersion"].is_null());  // the file is missing
  EXPECT_FALSE(first.contains("notes"));

  // The search ignores case. Bertin would match as well but is in the trash.
  EXPECT_EQ(ids(*patient_list(state, std::string("BER"), std::nullopt, std::nullopt)),
            (std::vector<std::string>{"b"}));
  // A quote in the search text is taken literally and finds D'Amour instead of breaking the query.
  EXPECT_EQ(ids(*patient_list(state, std::string("'A"), std::nullopt, std::nullopt)),
            (std::vector<std::string>{"d"}));
  // An empty search filters nothing; a limit of 2 after skipping 2 leaves c and d out of the four.
  EXPECT_EQ(ids(*patient_list(state, std::string(""), 2, 2)), (std::vector<std::string>{"c", "d"}));
  // A negative limit means no limit and a negative offset skips nothing, so all four come back.
  EXPECT_EQ(ids(*patient_list(state, std::nullopt, -1, -5)).size(), 4u);
}

TEST_F(Patients, GetAnswersTheRecordWithThePictureVersion) {
  patient("p1", "Nom", "Prenom");
  // Marked as deleted on purpose: unlike the list, a lookup by id still answers a trashed patient.
  exec(
      "UPDATE patients SET profil_picture = 'profile.png', open_count = 3, "
      "deleted_at = datetime('now') WHERE id = 'p1'");
  // With the file in place profilVersion becomes an integer, where the list test gets null for a
  // missing file.
  write_file(media() / "patients" / "p1" / "profil" / "profile.png", "x");
  auto r = patient_get(state, "p1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 18u);
  EXPECT_EQ((*r)["openCount"], 3);
  EXPECT_TRUE((*r)["profilVersion"].is_number_integer());
  EXPECT_EQ(patient_get(state, "none").error(), "Patient non trouvé: Query returned no rows");
}

TEST_F(Patients, DeleteTrashesUnderThePatientRootAndAnnouncesEachTime) {
  patient("p1", "Nom", "Prenom");
  session("s1", "p1");
  session("s2", "p1");
  photo("f1", "s1");
  photo("f2", "s2");
  // s2 and its photo went to the trash earlier, under their own root.
  exec(
      "UPDATE sessions SET deleted_at = '2020-01-01 00:00:00', deleted_root = 's2' WHERE id = "
      "'s2'");
  exec("UPDATE photos SET deleted_at = '2020-01-01 00:00:00', deleted_root = 's2' WHERE id = 'f2'");
  int announced = 0;
  set_deletion_announcer([&](const host::App&) { ++announced; });
  ASSERT_TRUE(patient_delete(host::App(), state, "p1"));
  // Deleting a patient already in the trash succeeds and announces again, hence the count of 2.
  ASSERT_TRUE(patient_delete(host::App(), state, "p1"));
  // The announcer holds a reference to the local counter, so it is removed before that counter
  // goes out of scope.
  set_deletion_announcer(nullptr);
  EXPECT_EQ(announced, 2);
  // The deletion stamps p1 on the patient, on s1 and on f1. s2 and f2 keep root s2, so the two
  // deletions can still be told apart.
  EXPECT_EQ(text("SELECT group_concat(id || '=' || deleted_root, ',') FROM "
                 "(SELECT id, deleted_root FROM patients UNION ALL SELECT id, deleted_root FROM "
                 "sessions UNION ALL SELECT id, deleted_root FROM photos ORDER BY id)"),
            "f1=p1,f2=s2,p1=p1,s1=p1,s2=s2");
}

TEST_F(Patients, CountsOpeningsAndPendingRows) {
  patient("p1", "Nom", "Prenom");
  patient("p2", "Nom", "Prenom");
  exec("UPDATE patients SET sync_status = 'synced' WHERE id = 'p2'");
  exec("UPDATE patients SET deleted_at = datetime('now') WHERE id = 'p1'");
  // p1 counts although it is trashed, and p2 does not because it is synced. The fallback of -1
  // keeps an error apart from a real count.
  EXPECT_EQ(patient_count_pending(state).value_or(-1), 1);
  EXPECT_EQ(patient_increment_open(state, "p2").value_or(-1), 1);
  EXPECT_EQ(patient_increment_open(state, "p2").value_or(-1), 2);
  EXPECT_TRUE(text("SELECT last_opened_at FROM patients WHERE id = 'p2'"));
  // No row is touched for an unknown id, and the answer is 0 rather than an error.
  EXPECT_EQ(patient_increment_open(state, "nobody").value_or(-1), 0);
}

// Collects the lines written to the log while it lives.

TEST_F(Patients, ExternalLinkRules) {
  patient("p1", "Nom", "Prenom");
  patient("p2", "Nom", "Prenom");
  patient("gone", "Nom", "Prenom");
  // Gives a trashed patient a number, to be claimed by another patient further down.
  exec(
      "UPDATE patients SET external_system = 'vdds', external_id = 'OLD-1', "
      "deleted_at = datetime('now') WHERE id = 'gone'");
  LogCapture log;

  // Exactly 50 characters but more than 50 bytes, since é takes at least two in UTF-8; the limit
  // therefore counts characters. One more character is refused.
  const std::string fifty = std::string(49, 'x') + "é";
  EXPECT_TRUE(patient_set_external_link(state, "p1", fifty, std::string("vdds")));
  auto too_long = patient_set_external_link(state, "p1", fifty + "1", std::string("vdds"));
  EXPECT_EQ(too_long.error(), "Numéro de dossier trop long (50 caractères au plus)");

  ASSERT_TRUE(patient_set_external_link(state, "p1", std::string("  D-9 "), std::string(" VDDS")));
  EXPECT_EQ(text("SELECT external_system || '/' || external_id FROM patients WHERE id = 'p1'"),
            "vdds/D-9");
  // After normalising, p1 already holds this number under the same system, so a second live
  // patient cannot take it.
  EXPECT_EQ(patient_set_external_link(state, "p2", std::string("D-9"), std::string("vdds")).error(),
            "Le dossier D-9 est déjà relié à une autre fiche Zelvio");
  // The trashed patient's hold on OLD-1 does not block the link.
  EXPECT_TRUE(patient_set_external_link(state, "p2", std::string("OLD-1"), std::string("vdds")));

  // Without a system the link is removed even though a number is passed: the system returns to
  // "manual" and the number becomes NULL.
  ASSERT_TRUE(patient_set_external_link(state, "p1", std::string("D-9"), std::nullopt));
  EXPECT_EQ(text("SELECT external_system || '/' || COALESCE(external_id, 'NULL') FROM patients "
                 "WHERE id = 'p1'"),
            "manual/NULL");
  // An unknown patient is refused both when removing a link and, just below, when setting one.
  EXPECT_EQ(patient_set_external_link(state, "nobody", std::nullopt, std::nullopt).error(),
            "Patient introuvable");
  EXPECT_EQ(patient_set_external_link(state, "nobody", std::string("1"), std::string("v")).error(),
            "Patient introuvable");

  // The log may name the patient id and the system but not the file number, whether the call
  // succeeded or was refused.
  const std::string lines = log.all();
  EXPECT_NE(lines.find("[Patient] p1 : relié à vdds"), std::string::npos) << lines;
  EXPECT_NE(lines.find("[Patient] p1 : lien au logiciel de gestion retiré"), std::string::npos);
  EXPECT_EQ(lines.find("D-9"), std::string::npos) << "a practice file number reached the log";
  EXPECT_EQ(lines.find("OLD-1"), std::string::npos);
}

TEST_F(Patients, HomeSignaturesFollowSessionsAndPhotos) {
  patient("p1", "Nom", "Prenom");
  patient("p2", "Nom", "Prenom");
  exec("UPDATE patients SET updated_at = '2024-01-01 00:00:00' WHERE id = 'p1'");
  session("s1", "p2");
  photo("f1", "s1");
  photo("f2", "s1");
  auto before = patient_home_signatures(state);
  ASSERT_TRUE(before) << before.error();
  // A patient without sessions still gets each separator, so positions stay fixed: field 6 counts
  // sessions and field 8 photos, both 0 here.
  EXPECT_EQ((*before)["p1"], "2024-01-01 00:00:00||0||||0||0||");
  exec("UPDATE photos SET deleted_at = datetime('now') WHERE id = 'f2'");
  auto after = patient_home_signatures(state);
  // Splits on each bar and keeps empty fields, so that indexes match positions in the signature.
  auto fields = [](const std::string& sig) {
    std::vector<std::string> out;
    std::size_t start = 0, bar;
    while ((bar = sig.find('|', start)) != std::string::npos) {
      out.push_back(sig.substr(start, bar - start));
      start = bar + 1;
    }
    // The text after the last bar counts even when empty: 10 bars give 11 fields.
    out.push_back(sig.substr(start));
    return out;
  };
  const auto was = fields((*before)["p2"]), now = fields((*after)["p2"]);
  ASSERT_EQ(now.size(), 11u);
  // Trashing f2 alone takes the photo count from 2 to 1 and leaves the session count at 1, so the
  // signature changes with it.
  EXPECT_EQ(was[6] + "/" + was[8], "1/2");  // sessions / photos not in the trash
  EXPECT_EQ(now[6] + "/" + now[8], "1/1");
}

TEST(PatientsClosed, EveryOperationAnswersCatalogueNonOuvert) {
  // No manager was ever put in this state, so each call has to answer an error instead of reaching
  // for a connection.
  CatalogState closed;
  EXPECT_EQ(patient_get(closed, "x").error(), "Catalogue non ouvert");
  EXPECT_EQ(patient_create(closed, named("a", "b")).error(), "Catalogue non ouvert");
  EXPECT_EQ(patient_home_signatures(closed).error(), "Catalogue non ouvert");
  // On an open catalogue a blank system answers null; the error here shows that the missing
  // catalogue takes precedence.
  EXPECT_EQ(patient_find_by_external(closed, "", "").error(), "Catalogue non ouvert");
}

}  // namespace
}  // namespace zv::catalog::testing
