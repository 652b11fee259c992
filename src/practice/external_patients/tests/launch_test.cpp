/*
 * Runs a table of links through parse_external_patient_link and compares one string per link: the
 * compact JSON when it is accepted, the French text when it is refused. Key order, explicit nulls
 * and exact wording are therefore all pinned here. A separate check covers a name that is too long
 * in multi-byte letters.
 */
#include <gtest/gtest.h>

#include "zelvio/practice/external_patients/external_patients.h"

namespace zv::external_patients {
namespace {

TEST(ExternalPatientLink, AcceptsAndRefusesAsTheRulesSay) {
  // The rows also fix less obvious rules: a repeated id takes its last value, the scheme ignores
  // case while "Julie" is refused where "julie" passes, and a birth date written 15/02/1980
  // becomes null instead of refusing the link.
  struct Case {
    std::string url;
    std::string answer;  // the JSON text, or the refusal
  } cases[] = {
      {"zelvio://patient?id=123&nom=Exemple&prenom=Essai",
       R"({"external_id":"123","external_system":"unknown","nom":"Exemple","prenom":"Essai","date_naissance":null})"},
      {"ZELVIO://patient?id=1&nom=A&prenom=B&system=julie&naissance=1980-02-15",
       R"({"external_id":"1","external_system":"julie","nom":"A","prenom":"B","date_naissance":"1980-02-15"})"},
      {"zelvio://autre/chemin?id=a-b_C&nom=Le+Gall&prenom=Jean-Fran%C3%A7ois%27x&naissance=15/02/"
       "1980",
       R"({"external_id":"a-b_C","external_system":"unknown","nom":"Le Gall","prenom":"Jean-François'x","date_naissance":null})"},
      {"zelvio://patient?id=%20123%20&id=2&nom=A&prenom=B",
       R"({"external_id":"2","external_system":"unknown","nom":"A","prenom":"B","date_naissance":null})"},
      {"http://patient?id=1&nom=A&prenom=B", "Protocole non autorisé"},
      {"pas une url", "URL invalide"},
      {"zelvio://patient?id=1&nom=A&prenom=B&system=vdds", "Système externe non autorisé"},
      {"zelvio://patient?id=1&nom=A&prenom=B&system=Julie", "Système externe non autorisé"},
      {"zelvio://patient?id=1&nom=A2&prenom=B", "Nom contient des caractères interdits"},
      {"zelvio://patient?id=1&nom=%C5%81ukasz&prenom=B", "Nom contient des caractères interdits"},
      {"zelvio://patient?id=1+2&nom=A&prenom=B", "ID patient contient des caractères interdits"},
      {"zelvio://patient?id=%20&nom=A&prenom=B", "ID patient invalide"},
      {"zelvio://patient?prenom=B", "ID patient manquant"},
      {"zelvio://patient?id=1&prenom=B", "Nom manquant"},
      {"zelvio://patient?id=1&nom=A", "Prénom manquant"},
      {"zelvio://patient?id=1&nom=A&prenom=", "Prénom invalide"},
  };
  for (const auto& c : cases) {
    auto r = parse_external_patient_link(c.url);
    EXPECT_EQ(r ? dump_compact(r->to_json()) : r.error(), c.answer) << c.url;
  }
  // Sixty é make 60 characters but 120 bytes in UTF-8. The expected refusal is the one for an
  // invalid name, not the one for forbidden characters.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "\xC3\xA9";
  auto long_name = parse_external_patient_link("zelvio://p?id=1&prenom=B&nom=" + sixty);
  // Stops the test here on an accepted link, since error() is only meaningful on a refusal.
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error(), "Nom invalide");
}

}  // namespace
}  // namespace zv::external_patients
