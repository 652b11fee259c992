/*
 * Pins the JSON forms of the envoi records: which texts each reader accepts, and the exact text or
 * member order each writer produces. Package texts go through read_manifeste, read_ligne_envoi and
 * read_retrait_envoi, which take raw text and can therefore judge duplicates and trailing content,
 * while the practice server records are built from JSON already parsed. Most manifest and pickup
 * cases start from one shared, deliberately unclosed object, to which a test appends members
 * before closing it.
 */
#include "zelvio/sync_proto/envoi_records.h"

#include <gtest/gtest.h>

namespace zv::sync_proto {
namespace {

// The closing brace is left off so that callers can add members; manifest_with("") yields the
// smallest complete manifest used here, one without emetteur.
const char* kManifeste =
    R"({"format":1,"catalogue":7,"appli":"1.2.3","creeLe":"2026-03-02T14:05:09.123+00:00",)"
    R"("casId":"c1","titre":"Cas","photos":2,"poids":10,"identiteGardee":false)";

std::string manifest_with(const std::string& extra) {
  return std::string(kManifeste) + extra + "}";
}

std::string nested(int levels) {  // `levels` arrays inside the record object
  // For example, 2 gives "[[]]". The enclosing record adds one level, so the depth the reader sees
  // is levels + 1.
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(EnvoiRecords, ManifesteIsWrittenIndentedWithoutFinalLineFeed) {
  auto m = read_manifeste(manifest_with(R"(,"emetteur":"Dr Été")"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->to_text(),
            "{\n  \"format\": 1,\n  \"catalogue\": 7,\n  \"appli\": \"1.2.3\",\n"
            "  \"creeLe\": \"2026-03-02T14:05:09.123+00:00\",\n  \"casId\": \"c1\",\n"
            "  \"titre\": \"Cas\",\n  \"photos\": 2,\n  \"poids\": 10,\n"
            "  \"identiteGardee\": false,\n  \"emetteur\": \"Dr Été\"\n}");
  auto back = read_manifeste(m->to_text());
  ASSERT_TRUE(back);
  // Comparing the JSON of both sides shows that writing and reading back loses nothing, the sender
  // included.
  EXPECT_EQ(back->to_json(), m->to_json());
}

TEST(EnvoiRecords, ManifesteReadingRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Offset 10 is the digit after {"format": in the shared text, so each replace swaps just that
  // value. The accepted form is a plain unsigned integer: 1.0 and 1e0 are refused although they
  // equal 1, and 4294967296 is one more than 32 bits can hold. A repeated declared member such as
  // titre is refused, a leading byte order mark too, while white space after the object is fine.
  const std::vector<Case> cases = {
      {manifest_with(""), true},
      {manifest_with(R"(,"emetteur":null)"), true},
      {manifest_with(R"(,"inconnu":{"a":1,"a":2})"), true},  // undeclared: skipped whole
      {manifest_with(R"(,"x":)" + nested(126)), true},       // 127 levels with the record
      {manifest_with(R"(,"x":)" + nested(127)), false},      // 128
      {manifest_with(R"(,"titre":"bis")"), false},
      {std::string(kManifeste).replace(10, 1, "1.0") + "}", false},
      {std::string(kManifeste).replace(10, 1, "-1") + "}", false},
      {std::string(kManifeste).replace(10, 1, "4294967296") + "}", false},
      {std::string(kManifeste).replace(10, 1, "1e0") + "}", false},
      {"\xEF\xBB\xBF" + manifest_with(""), false},
      {manifest_with("") + " x", false},
      {manifest_with("") + " \n", true},
      {R"({"format":1})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(read_manifeste(c.text)), c.ok) << c.text;
  auto m = read_manifeste(manifest_with(R"(,"emetteur":null)"));
  EXPECT_FALSE(m->emetteur);
  EXPECT_TRUE(m->to_json()["emetteur"].is_null());
}

// What our writer trims away, another writer may leave: a blank name reads as none, in a
// package and in a pickup alike.
TEST(EnvoiRecords, SenderNameIsReadTrimmedAndBlankIsNone) {
  // A pickup carries the manifest members, lignes and fichiers side by side in one object, so the
  // same sender text can be spliced into both kinds of record.
  const std::string retrait_tail = R"(,"lignes":[],"fichiers":[]})";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {R"(,"emetteur":null)", std::nullopt},
      {R"(,"emetteur":"")", std::nullopt},
      {R"(,"emetteur":"   ")", std::nullopt},
      {R"(,"emetteur":"\u00a0\u2003\t\n")", std::nullopt},
      {R"(,"emetteur":"  Dr Été\u3000")", "Dr Été"},
      {R"(,"emetteur":"Dr X")", "Dr X"},
  };
  for (const auto& [extra, want] : cases) {
    auto m = read_manifeste(manifest_with(extra));
    ASSERT_TRUE(m) << extra;
    EXPECT_EQ(m->emetteur, want) << extra;
    if (!want) {
      EXPECT_TRUE(m->to_json()["emetteur"].is_null()) << extra;
    }
    auto r = read_retrait_envoi(std::string(kManifeste) + extra + retrait_tail);
    ASSERT_TRUE(r) << extra;
    EXPECT_EQ(r->manifeste.emetteur, want) << extra;
  }
  // The same rule applies to a name handed over as a plain string.
  EXPECT_EQ(manifest_sender(std::string(" \u00a0")), std::nullopt);
}

TEST(EnvoiRecords, LigneContenuKeepsByteOrderAndLaterDuplicate) {
  // The keys of contenu are sorted by their UTF-8 bytes: Z (0x5A), a (0x61), b (0x62), then É
  // (0xC3 0x89). The repeated a keeps 3. The outer members follow their own fixed order, whatever
  // the input order.
  auto l = read_ligne_envoi(
      R"({"contenu":{"b":1,"a":2,"a":3,"É":0,"Z":0},"id":"x","table":"photos","updated_at":"t"})");
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(l->to_line(),
            R"({"table":"photos","id":"x","updated_at":"t","contenu":{"Z":0,"a":3,"b":1,"É":0}})");
  // Duplicates are tolerated inside contenu but not among the row's own members, as the repeated
  // id shows. contenu must be present and be an object, and a line holds exactly one value.
  for (const char* bad : {R"({"table":"t","id":"x","updated_at":"t","contenu":null})",
                          R"({"table":"t","id":"x","updated_at":"t","contenu":[]})",
                          R"({"table":"t","id":"x","id":"y","updated_at":"t","contenu":{}})",
                          R"({"table":"t","id":"x","updated_at":"t"})",
                          R"({"table":"t","id":"x","updated_at":"t","contenu":{}} {"table":"t"})"})
    EXPECT_FALSE(read_ligne_envoi(bad)) << bad;
}

TEST(EnvoiRecords, RetraitEnvoiChecksItsRowsAndFiles) {
  const std::string head = std::string(kManifeste) + ",";
  auto ok = read_retrait_envoi(head + R"("lignes":[],"fichiers":[]})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->lignes.empty());
  auto files =
      read_retrait_envoi(head + R"("lignes":[],"fichiers":[{"empreinte":"e"},)" +
                         R"({"empreinte":"f","taille":null},{"empreinte":"g","taille":5}]})");
  ASSERT_TRUE(files) << files.error();
  // A missing taille and a null one read alike, as no size, and neither is turned into 0.
  EXPECT_FALSE(files->fichiers[0].taille);
  EXPECT_FALSE(files->fichiers[1].taille);
  EXPECT_EQ(files->fichiers[2].taille, 5);
  // The strictness for duplicates reaches into nested records: a repeated table in a row or a
  // repeated empreinte in a file rejects the whole pickup.
  for (
      const std::string& bad :
      {head + R"("lignes":[],"fichiers":null})",
       head +
           R"("lignes":[{"table":"t","table":"u","id":"x","updated_at":"","contenu":{}}],"fichiers":[]})",
       head + R"("lignes":[],"fichiers":[{"empreinte":"e","empreinte":"f"}]})"})
    EXPECT_FALSE(read_retrait_envoi(bad)) << bad;
  // Repeats inside contenu keep the later value, even in a pickup answer.
  EXPECT_TRUE(read_retrait_envoi(
      head +
      R"("lignes":[{"table":"t","id":"x","updated_at":"","contenu":{"a":1,"a":2}}],"fichiers":[]})"));
}

TEST(EnvoiRecords, AvertissementTaggedEitherOrder) {
  // The kind is found by the member named type, wherever it stands, and the writer puts it first.
  // An unknown kind, or a known one without photo_id, is an error.
  auto a = Avertissement::from_json(json::parse(R"({"photo_id":"p","type":"recadrage_ancien"})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, Avertissement::Kind::RecadrageAncien);
  EXPECT_EQ(a->to_json().dump(), R"({"type":"recadrage_ancien","photo_id":"p"})");
  EXPECT_FALSE(Avertissement::from_json(json::parse(R"({"type":"photo_perdue","photo_id":"p"})")));
  EXPECT_FALSE(Avertissement::from_json(json::parse(R"({"type":"photo_absente"})")));
}

TEST(EnvoiRecords, PracticeServerRecords) {
  // A state may arrive as a bare string or as an object with that one name and a null value; any
  // other payload, letter case or accent is refused.
  for (const char* ok : {R"("annule")", R"({"annule":null})"})
    EXPECT_EQ(read_etat_envoi(json::parse(ok)).value(), EtatEnvoi::Annule) << ok;
  for (const char* bad : {R"("Annule")", R"("annulé")", R"({"annule":1})", "3"})
    EXPECT_FALSE(read_etat_envoi(json::parse(bad))) << bad;

  // The list is a bare array. The undeclared extra is ignored, and the absent retireLe is written
  // back as null in its fixed place.
  auto list = ListeEnvois::from_json(json::parse(
      R"([{"id":"1","titre":"t","creeLe":"c","expireLe":"e","etat":"attente","photos":1,)"
      R"("poids":2,"octetsServis":0,"identiteGardee":true,"extra":[1]}])"));
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->envois[0].to_json().dump(),
            R"({"id":"1","titre":"t","creeLe":"c","expireLe":"e","etat":"attente","retireLe":null,)"
            R"("photos":1,"poids":2,"octetsServis":0,"identiteGardee":true})");
  EXPECT_TRUE(ListeEnvois::from_json(json::array())->envois.empty());
  EXPECT_FALSE(ListeEnvois::from_json(
      json::parse(R"([{"id":"1","titre":"t","creeLe":"c","expireLe":"e","etat":"perdu","photos":1,)"
                  R"("poids":2,"octetsServis":0,"identiteGardee":true}])")));

  // avertissements has to be present even when there are none, whereas the undeclared x does no
  // harm. A negative photo count is refused.
  const char* cree = R"({"id":"i","secret":"s","controle":"c","expireLe":"e","photos":1,"poids":2)";
  EXPECT_FALSE(EnvoiCree::from_json(json::parse(std::string(cree) + "}")));
  EXPECT_TRUE(
      EnvoiCree::from_json(json::parse(std::string(cree) + R"(,"avertissements":[],"x":1})")));
  EXPECT_FALSE(EnvoiCree::from_json(json::parse(
      R"({"id":"i","secret":"s","controle":"c","expireLe":"e","photos":-1,"poids":2,"avertissements":[]})")));

  // Only photoIds is set, so the expected text shows the defaults: each field is written, with
  // zero, an empty string, false or null.
  DemandeEnvoi d;
  d.photoIds = {"p1"};
  EXPECT_EQ(d.to_json().dump(),
            R"({"photoIds":["p1"],"titre":"","garderIdentite":false,"jours":0,"emetteur":null,)"
            R"("catalogue":0,"appli":""})");
  EXPECT_FALSE(ServeurCabinet::from_json(json::parse(R"({"envoiAlias":"ABCDE"})")));
  // A null alias reads as none, but a record without id is refused even when its alias is good.
  EXPECT_FALSE(
      ServeurCabinet::from_json(json::parse(R"({"id":"r","envoiAlias":null})"))->envoiAlias);
}

}  // namespace
}  // namespace zv::sync_proto
