/*
 * Pins the text forms a push depends on: media ids, the JSON request and its outcome, the sentence
 * shown to the user, the stored delivery map and decoded form pairs. Most tests compare exact
 * strings, so a change in key order, wording or trimming fails here. Ids and delivery maps are
 * also read back to prove the round trip.
 */
#include "zelvio/practice/vdds_push/records.h"

#include <gtest/gtest.h>

#include "zelvio/practice/vdds_push/form.h"

namespace zv::vdds_push {
namespace {

// Each byte of the photo id becomes two hex digits after the six-letter prefix, so a 36-character
// id gives 6 + 72 = 78 characters.
TEST(Mmoid, WritesUpperHexAndReadsBothCases) {
  EXPECT_EQ(mmoid_for_photo("ab"), "ZELVIO6162");
  EXPECT_NE(mmoid_for_photo("AB"), mmoid_for_photo("ab"));
  const std::string id = "3f2a9c1e-0d4b-4e8a-9b7c-1a2b3c4d5e6f";
  EXPECT_EQ(mmoid_for_photo(id).size(), 78u);
  EXPECT_EQ(parse_mmoid(mmoid_for_photo(id)), id);
  EXPECT_EQ(parse_mmoid("ZELVIO6162"), "ab");
  EXPECT_EQ(parse_mmoid("ZELVIO6c6C"), "ll");
  // The bare prefix is a valid id of an empty string, which differs from no value.
  EXPECT_EQ(parse_mmoid("ZELVIO"), "");
  // Refused are a prefix in the wrong case or spelling, an odd digit count, a non-hex digit, and
  // bytes that are not UTF-8: FF, a lone lead byte C3, and the surrogate ED A0 80.
  for (const char* bad : {"zelvio6162", "ZELVIO616", "ZELVIO6G", "ZELVIOFF", "ZELVIOC3",
                          "ZELVIOEDA080", "XELVIO6162", ""})
    EXPECT_FALSE(parse_mmoid(bad).has_value()) << bad;
  EXPECT_EQ(parse_mmoid("ZELVIOC3A9"), "\xC3\xA9");
}

// Date and time are written even when empty, while deleted and activate appear only when true and
// comment and image only when set.
TEST(Request, WritesKeysInOrderWithOnlyThePresentOptions) {
  Request r{"Praxis", "42", {}, 60000};
  r.items.push_back({"ZELVIO61", false, "20240305", "14:07", {}, {}, {}, false});
  Item del;
  del.mmoid = "ZELVIO62";
  del.deleted = true;
  r.items.push_back(del);
  Item img{"ZELVIO63", false, "", "", "Face", {}, "/w/a.jpg", true};
  r.items.push_back(img);
  EXPECT_EQ(
      dump_compact(r.to_json()),
      R"({"pvs":"Praxis","patid":"42","items":[{"mmoid":"ZELVIO61","date":"20240305","time":"14:07"},)"
      R"({"mmoid":"ZELVIO62","deleted":true,"date":"","time":""},)"
      R"({"mmoid":"ZELVIO63","date":"","time":"","comment":"Face","image":"/w/a.jpg","activate":true}],"timeoutMs":60000})");
}

// Without "ok" there is no outcome at all. A missing timedOut reads as false, and a null errortext
// is accepted.
TEST(Outcome, NeedsOkAndIgnoresOtherKeys) {
  auto read = [](const char* text) { return Outcome::from_json(*parse_json(text)); };
  auto ok = read(R"({"ok":true})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok);
  EXPECT_FALSE(ok->timed_out);
  EXPECT_FALSE(ok->errortext);
  auto extra = read(
      R"({"ok":false,"timedOut":true,"errorlevel":3,"count":2,"durationMs":9,"errortext":null})");
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->timed_out);
  EXPECT_FALSE(read(R"({"timedOut":true})"));
}

// Success comes first, then the timeout, which wins even over an error text. Next come the trimmed
// errortext and the fourth field; a blank one is passed over, down to the general refusal with its
// count. A count of 0 is worded as 1.
TEST(DescribePushOutcome, FirstRuleThatApplies) {
  struct Case {
    std::uint64_t count;
    Outcome o;
    const char* text;
  } cases[] = {
      {3, {true, false, {}, {}}, "3 photos envoyées vers Praxis"},
      {1, {true, false, {}, {}}, "1 photo envoyée vers Praxis"},
      {0, {true, false, {}, {}}, "1 photo envoyée vers Praxis"},
      {2, {false, true, "x", {}}, "Praxis n'a pas répondu à l'envoi (2 photos)"},
      {2, {false, false, " non ", "m"}, "Praxis a refusé l'envoi : non"},
      {1, {false, false, "  ", "boom"}, "Envoi vers Praxis impossible : boom"},
      {1, {false, false, {}, " "}, "Praxis a refusé l'envoi (1 photo)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_push_outcome("Praxis", c.count, c.o), c.text);
}

// One entry lacking fields, like broken JSON or a non-object, makes the whole result empty. An
// empty map encodes to no value rather than to "{}".
TEST(DeliveryMap, ReadsOnlyWellFormedObjectsAndWritesSortedKeys) {
  for (const char* empty : {"", "   ", "[]", R"({"praxis":{"section":"Praxis")", "null",
                            R"({"praxis":{"section":"Praxis","at":"t"}})"})
    EXPECT_TRUE(read_delivery_map(std::string(empty)).empty()) << empty;
  EXPECT_TRUE(read_delivery_map(std::nullopt).empty());
  DeliveryMap m;
  // The key is trimmed and lower-cased, but the record keeps the section as given, blanks
  // included.
  m[delivery_key(" Praxis ")] = {" Praxis ", "1", "2025-03-14T09:26:53Z", "image", "0|"};
  m[delivery_key("Alpha")] = {"Alpha", "1", "2025-03-14T09:26:53Z", "annonce", ""};
  const auto text = encode_pvs_sent(m);
  ASSERT_TRUE(text);
  // Position 1 is just after the opening brace, so "alpha" comes first although it was inserted
  // second.
  EXPECT_EQ(text->find("\"alpha\""), 1u);
  EXPECT_EQ(read_delivery_map(*text), m);
  EXPECT_EQ(delivery_key(" PRAXIS "), delivery_key("praxis"));
  EXPECT_FALSE(encode_pvs_sent({}));
}

// The empty piece between "&&" yields no pair, "x" without "=" gets an empty value, the cut-off
// escape "%2" stays as written, and a repeated name is kept twice.
TEST(FormPairs, DecodesPlusAndEscapesInOrder) {
  auto p = form_urlencoded_pairs("nom=Le+Gall&id=%20123%20&x&&a=%2&id=2");
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0], (std::pair<std::string, std::string>{"nom", "Le Gall"}));
  EXPECT_EQ(p[1].second, " 123 ");
  EXPECT_EQ(p[2], (std::pair<std::string, std::string>{"x", ""}));
  EXPECT_EQ(p[3].second, "%2");
  EXPECT_EQ(p[4].second, "2");
}

}  // namespace
}  // namespace zv::vdds_push
