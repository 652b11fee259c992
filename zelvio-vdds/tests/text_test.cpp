/*
 * Checks the helpers that turn outside text into values: trimming and case, patient links,
 * hex-coded identifiers, birthdays, and the entries of a registry held in an IniFile. Most cases
 * are tables of input and expected result, where std::nullopt marks input that must be refused,
 * and the loops print the input on failure. Registries are built in memory from lines, so lookups
 * follow the IniFile rules for sections.
 */
#include "text.h"

#include <gtest/gtest.h>

#include "bridge_main.h"
#include "launch.h"
#include "mmoid.h"
#include "registry.h"
#include "transfer.h"

namespace zv::vdds {
namespace {

TEST(Text, TrimAndCase) {
  // U+3000 and the tab go from the front, the space, U+0085 and U+2028 from the end; the space
  // between the letters stays.
  EXPECT_EQ(trim("\xE3\x80\x80\t a b \xC2\x85\xE2\x80\xA8"), "a b");
  EXPECT_EQ(trim("\xE2\x80\x8B"
                 "a"),
            "\xE2\x80\x8B"
            "a");                                          // U+200B is not White_Space
  // The dotted capital İ becomes i plus the combining dot U+0307, so lower-casing can change the
  // length of a string.
  EXPECT_EQ(unicode_lower("ÉCRAN İ"), "écran i\xCC\x87");  // full lower-casing
  EXPECT_TRUE(ascii_ieq("NaMe", "name"));
  EXPECT_FALSE(ascii_ieq("É", "é"));
}

TEST(Link, EncodesEveryByteButLettersAndDigits) {
  EXPECT_EQ(encode_link_value("A B"), "A%20B");
  // Hyphen, underscore and dot are escaped too, although common percent-encoding leaves them as
  // they are.
  EXPECT_EQ(encode_link_value("a-b_c.d+"), "a%2Db%5Fc%2Ed%2B");
  EXPECT_EQ(encode_link_value("é1"), "%C3%A91");
  // Absent optional fields and a false info flag leave their parameters out of the link
  // altogether.
  PatientRequest p{"A B", "vdds", "Nom", "Pré", std::nullopt, std::nullopt, false};
  EXPECT_EQ(patient_link(p), "zelvio://patient?id=A%20B&system=vdds&nom=Nom&prenom=Pr%C3%A9");
  p.naissance = "1980-05-12";
  p.prxnr = "2";
  p.info = true;
  EXPECT_EQ(patient_link(p),
            "zelvio://patient?id=A%20B&system=vdds&nom=Nom&prenom=Pr%C3%A9"
            "&naissance=1980%2D05%2D12&prxnr=2&info=1");
}

TEST(Mmoid, ArgumentTestAndDecoding) {
  struct Case {
    const char* arg;
    bool is_argument;
    std::optional<std::string> id;
  };
  // The argument test wants the capital prefix and at least one hex digit, nothing more. Decoding
  // also needs whole byte pairs that form valid UTF-8, so 616 (odd count) and C3 (a lead byte
  // alone) pass the test yet give no identifier. Callers must handle that combination.
  const Case cases[] = {
      {"ZELVIO616263", true, "abc"},
      {"ZELVIO6a62", true, "jb"},
      {"ZELVIO2D", true, "-"},
      {"ZELVIO616", true, std::nullopt},
      {"ZELVIOC3", true, std::nullopt},
      {"ZELVIO612062", true, "a b"},
      {"ZELVIO", false, std::nullopt},
      {"ZELVIOzz", false, std::nullopt},
      {"zelvio616263", false, std::nullopt},
      {"ZELVIO61 ", false, "a"},  // decoding trims; the argument test does not
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_mmoid_argument(c.arg), c.is_argument) << c.arg;
    EXPECT_EQ(decode_mmoid(c.arg), c.id) << c.arg;
  }
}

TEST(Level1Rules, TokensCapitalsAndDates) {
  // Known names win over the general rule, julie before logos when both occur. Otherwise the name
  // is lower-cased, each run of other characters becomes one hyphen and hyphens at the ends go: "
  // ++a..b--" gives a-b, then vdds-a-b. É counts as such a character, and a name with nothing left
  // gives plain vdds.
  const std::pair<const char*, const char*> tokens[] = {{"Julie", "julie"},
                                                        {" LOGOSw ", "logos"},
                                                        {"Cabinet Plus 3", "vdds-cabinet-plus-3"},
                                                        {"Écran Dent", "vdds-cran-dent"},
                                                        {"", "vdds"},
                                                        {"--", "vdds"},
                                                        {"  ++a..b--", "vdds-a-b"},
                                                        {"JULIE LOGOS", "julie"}};
  for (const auto& [name, token] : tokens) EXPECT_EQ(map_pvs_to_system_token(name), token) << name;

  EXPECT_TRUE(is_all_capitals("JEAN-ÉLOI"));
  EXPECT_FALSE(is_all_capitals("Jean"));
  // At least one capital letter is required; digits alone do not count, while the hyphen in
  // JEAN-ÉLOI does no harm.
  EXPECT_FALSE(is_all_capitals("123"));
  EXPECT_FALSE(is_all_capitals("ÉLOï"));

  // Digits become 9 and letters A, so a log shows the form of a date without the date. The é
  // counts as one letter, not as two bytes.
  EXPECT_EQ(date_shape_for_log("12.05.1980"), "99.99.9999");
  EXPECT_EQ(date_shape_for_log("12 mé 80"), "99 AA 99");

  // Years 1849 and 2101, month 13 and day 00 are refused. The day is not checked against its
  // month, so 30 February passes.
  const std::pair<const char*, std::optional<std::string>> dates[] = {
      {"19800512", "1980-05-12"},   {"1980-05-12", "1980-05-12"}, {"12.05.1980", std::nullopt},
      {"19800230", "1980-02-30"},   {"18490101", std::nullopt},   {"21010101", std::nullopt},
      {"19801301", std::nullopt},   {"19800500", std::nullopt},   {"1980512", std::nullopt},
      {"1980/05/12x", std::nullopt}};
  for (const auto& [in, out] : dates) EXPECT_EQ(read_birthday(in), out) << in;
}

TEST(Registry, EntryKeysAndReaders) {
  // The number may carry a plus sign and must fit 32 bits: 4294967295 is accepted, and one more is
  // refused instead of wrapping to 0.
  const std::pair<const char*, std::optional<uint32_t>> keys[] = {{"NAME1", 1u},
                                                                  {"name12", 12u},
                                                                  {"NAME+3", 3u},
                                                                  {"NAME", std::nullopt},
                                                                  {"NAME+", std::nullopt},
                                                                  {"NAME-1", std::nullopt},
                                                                  {"NAME1A", std::nullopt},
                                                                  {"NAME4294967295", 4294967295u},
                                                                  {"NAME4294967296", std::nullopt}};
  for (const auto& [k, n] : keys) EXPECT_EQ(entry_number(k), n) << k;

  const IniFile reg{{"[BVS]", "NAME1=Other", "Name7=zelvio", "X=ZELVIO", "NAME2=", "[PVS]",
                     "NAME2=B", "NAME1=A", "NAME3=", "IDSERVER=S", "NAME9= B ", "[P]",
                     "Q= \"\"a\"\" ", "E=\"\""}};
  const BvsEntry e = find_bvs_entry(reg, "ZELVIO");
  // Values match without regard to case, but X=ZELVIO is passed over because its key is not NAME
  // plus a number. The maximum covers all numbered keys, not just the match.
  EXPECT_EQ(e.key, "Name7");
  EXPECT_EQ(e.max, 7u);
  // The empty NAME2 is kept here, whereas the practice list below drops its empty NAME3.
  EXPECT_EQ(other_imaging_programs(reg), (std::vector<std::string>{"Other", ""}));
  // File order counts, not the numbers, and duplicates stay.
  EXPECT_EQ(list_practice_programs(reg), (std::vector<std::string>{"B", "A", "B"}));
  // Both layers of quotes are stripped; a value with nothing left, like E, counts as absent.
  EXPECT_EQ(unquoted_value(reg, "P", "Q"), "a");
  EXPECT_EQ(trimmed_value(reg, "P", "Q"), "\"\"a\"\"");
  EXPECT_FALSE(unquoted_value(reg, "P", "E"));
  const IniFile only_x{{"[BVS]", "X=ZELVIO"}};
  EXPECT_FALSE(find_bvs_entry(only_x, "ZELVIO").key);
  EXPECT_EQ(find_bvs_entry(only_x, "ZELVIO").max, 0u);
  const IniFile twice{{"[BVS]", "NAME1=ZELVIO", "NAME3=ZELVIO"}};
  // The last match wins, unlike IniFile::get, which returns the first.
  EXPECT_EQ(find_bvs_entry(twice, "ZELVIO").key, "NAME3");
}

TEST(Targets, NumbersAndFlags) {
  const IniFile reg{{"[D]", "THUMBNAILSX=+320", "THUMBNAILSY=-1", "DIRECTIMAGEIMPORT=\"1\"",
                     "WANTTHUMBNAILS=01", "NAME=\"\"\"", "[E]", "THUMBNAILSX=320px",
                     "THUMBNAILSY=4294967296", "NAME=\"Dent \\\"x\\\"\"",
                     "MMOINFIMPORT=/nonexistent"}};
  const Target d = describe_practice_program(reg, "D");
  // A leading plus is accepted, but a minus sign, a trailing unit such as 320px or a value past 32
  // bits leaves the size unset.
  EXPECT_EQ(d.thumbX, 320u);
  EXPECT_FALSE(d.thumbY);
  // Quotes around the flag are ignored, while 01 does not count as 1.
  EXPECT_TRUE(d.directImage);
  EXPECT_FALSE(d.wantThumbnails);
  EXPECT_EQ(d.name, "D");  // only quotes
  const Target e = describe_practice_program(reg, "E");
  EXPECT_FALSE(e.thumbX);
  EXPECT_FALSE(e.thumbY);
  // An import entry is enough for hasImport; modulePresent also depends on its path, which does
  // not exist here.
  EXPECT_TRUE(e.hasImport);
  EXPECT_FALSE(e.modulePresent);
}

}  // namespace
}  // namespace zv::vdds
