/*
 * Exercises the typed codes end to end: normalising what a person typed, splitting it into id,
 * secret and controle, and deriving the check values that tie a code to one fingerprint. Expected
 * digests come from a Python child process, so the hashed byte layout is compared with a second
 * implementation and not with itself. The parsing tests go through parsed() for accepted input and
 * parse_error() for refused input. The binding tests first compute a controle, then build a full
 * code around it and match that against good and altered fingerprints.
 */
#include "zelvio/sync_proto/codes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace zv::sync_proto {
namespace {

const std::string kFp = "3f786850e387550fdab836ed7e6dc881de23001b3f786850e387550fdab836ed";
const std::string kFp2 = "0000000000000000000000000000000000000000000000000000000000000001";

// The digests computed by Python's hashlib from the same tags: a second implementation.
std::string python(const std::string& expr) {
  // The whole script sits between single quotes for the shell, so expr may hold double quotes and
  // backslashes but no single quote. sym() reads the first five digest bytes as one 40-bit number
  // and cuts it into eight 5-bit indexes into the alphabet, highest first.
  const std::string cmd = std::string(ZELVIO_PYTHON) + " -c 'import hashlib,sys; A=\"" +
                          std::string(kCodeAlphabet) +
                          "\"\ndef sym(d):\n v=int.from_bytes(d[:5],\"big\")\n return "
                          "\"\".join(A[(v>>(5*i))&31] for i in range(7,-1,-1))\nprint(" +
                          expr + ")'";
  FILE* p = ::popen(cmd.c_str(), "r");
  // A failed start gives an empty string, as does a script that prints nothing to standard output;
  // callers that expect eight symbols assert the length before comparing.
  if (!p) return {};
  char buf[256] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

EnvoiCode parsed(std::string_view typed) {
  auto r = parse_envoi_code(typed);
  EXPECT_TRUE(std::holds_alternative<EnvoiCode>(r)) << typed;
  // After a refused parse, std::get throws, so the test stops here instead of going on with a
  // made-up code.
  return std::get<EnvoiCode>(r);
}

std::string parse_error(std::string_view typed) {
  auto r = parse_envoi_code(typed);
  // The word "parsed" equals no expected message, so a code accepted by mistake shows up as a
  // plain mismatch.
  if (!std::holds_alternative<EnvoiCodeError>(r)) return "parsed";
  return std::get<EnvoiCodeError>(r).message();
}

TEST(NormalizeCode, DropsWhiteSpaceAndHyphensAndUpperCasesFully) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ab-cd ef\tgh\n", "ABCDEFGH"},
      {"a\u00a0b\u2003c\u3000d\u202fe\u0085f", "ABCDEF"},  // Unicode white space
      {"stra\u00dfe", "STRASSE"},                          // ß has a two-letter upper case
      {"\u0149", "\u02bcN"},                               // ŉ: two characters
      {"a\u2013b", "A\u2013B"},                            // an en dash is kept
      {"a_b.c", "A_B.C"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_code(c.in), c.out) << c.in;
}

TEST(ParseEnvoiCode, TypedFormsGiveTheSameCodeAsTheDisplayForm) {
  const std::string display = "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2";
  EnvoiCode code = parsed(display);
  EXPECT_EQ(code.id(), "ABCDE");
  // The parts hold 5, 12 and 8 symbols while the display groups hold five each, so the borders
  // differ: the secret is FGHJK, LMNPQ and the RS of the fourth group, and controle starts at its
  // T.
  EXPECT_EQ(code.secret(), "FGHJKLMNPQRS");
  EXPECT_EQ(code.controle(), "TUVWXYZ2");
  EXPECT_EQ(format_envoi_code(code), display);
  EXPECT_EQ(parsed("abcde fghjk\tlmnpq-rstuv  wxyz2"), code);
  EXPECT_EQ(parsed("ABCDEFGHJKLMNPQRSTUVWXYZ2"), code);
  EXPECT_EQ(parsed(format_envoi_code(parsed("23456-789AB-CDEFG-HJKLM-NPQRS"))),
            parsed("2345 6789 ABCD EFGH JKLM NPQRS"));
}

TEST(ParseEnvoiCode, ErrorsReportTheForeignCharacterBeforeTheLength) {
  const std::string tail = " ne fait pas partie des codes Zelvio. Vérifiez le code reçu.";
  // The count is taken after separators are dropped: "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ" has 28
  // characters but is reported as 24.
  auto len = [](int n) {
    return "Le code doit compter 25 caractères, celui-ci en compte " + std::to_string(n) +
           ". Vérifiez qu'il est complet.";
  };
  struct Case {
    std::string in, message;
  } cases[] = {
      {"", len(0)},
      {"ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ", len(24)},
      {"ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ23", len(26)},
      {"abcde-fghjk-lmnpq-rstuv-wxyzo", "Le caractère « O »" + tail},
      {"iBCDE-FGHJK-LMNPQ-RSTUV-WXYZ2", "Le caractère « I »" + tail},
      {"ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ1", "Le caractère « 1 »" + tail},
      {"ABCDE\u2013FGHJK-LMNPQ-RSTUV-WXYZ2", "Le caractère « \u2013 »" + tail},
      {"ABCDEFGHJK0LMNPQRSTU", "Le caractère « 0 »" + tail},  // short, but the 0 is reported
      {"ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ\u00e9", "Le caractère « \u00c9 »" + tail},
  };
  // Messages quote the character after upper-casing, hence O for a typed o and É for é.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.in), c.message) << c.in;
}

TEST(ValidateEnvoiCodeParts, TakesOnlyExactSymbols) {
  EXPECT_TRUE(validate_envoi_code_parts("ABCDE", "FGHJKLMNPQRS", "TUVWXYZ2"));
  // Nothing is normalised here: lower case, a hyphen or one symbol too many or too few is refused,
  // where the parser would accept the first two forms.
  EXPECT_FALSE(validate_envoi_code_parts("abcde", "FGHJKLMNPQRS", "TUVWXYZ2"));
  EXPECT_FALSE(validate_envoi_code_parts("ABCDE", "FGHJKLMNPQRST", "TUVWXYZ2"));
  EXPECT_FALSE(validate_envoi_code_parts("ABCDE", "FGHJKLMNPQRS", "TUVWXYZ"));
  EXPECT_FALSE(validate_envoi_code_parts("AB-DE", "FGHJKLMNPQRS", "TUVWXYZ2"));
  EXPECT_FALSE(is_valid_envoi_secret("FGHJKLMNPQRO"));
  EXPECT_TRUE(is_valid_envoi_id("29ZZA"));
}

TEST(EncodeSymbols, WritesFiveBitGroupsMostSignificantFirst) {
  EXPECT_EQ(encode_symbols(0, 0, 8), "AAAAAAAA");
  EXPECT_EQ(encode_symbols(0xFFFFFFFFFFull, 0, 8), "99999999");
  EXPECT_EQ(encode_symbols(1, 0, 8), "AAAAAAAB");
  EXPECT_EQ(encode_symbols(31ull << 35, 0, 8), "9AAAAAAA");
  // The last two arguments pick 5-bit groups counted from the low end, the end excluded. 0x3FF <<
  // 5 sets bits 5 to 14, which are groups 1 and 2, both 31, hence "99".
  EXPECT_EQ(encode_symbols(0x3FFull << 5, 1, 3), "99");
  // The explicit length 3 is needed because the text starts with a NUL byte, at which a plain C
  // string would end.
  EXPECT_EQ(lower_hex(std::string("\x00\xab\x7f", 3)), "00ab7f");
}

TEST(CheckValues, AgreeWithAnIndependentDigest) {
  const std::string secret = "FGHJKLMNPQRS";
  const std::string want_check = python("sym(hashlib.sha256(b\"" ZELVIO_TAG_ENVOI_CHECK "\\x00" +
                                        secret + "\\x00" + kFp + "\").digest())");
  ASSERT_EQ(want_check.size(), 8u);
  EXPECT_EQ(envoi_check_value(secret, kFp), want_check);

  const std::string want_proof =
      python("hashlib.sha256(b\"" ZELVIO_TAG_ENVOI_SECRET "\\x00" + secret + "\").hexdigest()");
  EXPECT_EQ(envoi_secret_proof(secret), want_proof);

  // Python's \x takes exactly two digits, so "\x00ABCD2345" is a NUL and then the code. The call
  // below passes "abcd-2345", so the code must be normalised before hashing.
  const std::string want_pair = python(
      "sym(hashlib.sha256(b\"" ZELVIO_TAG_PAIRING "\\x00ABCD2345\\x00" + kFp + "\").digest())");
  ASSERT_EQ(want_pair.size(), 8u);
  EXPECT_EQ(pairing_check_value("abcd-2345", kFp), want_pair);
}

TEST(CheckValues, BindTheCodeToOneFingerprint) {
  const std::string secret = "FGHJKLMNPQRS";
  std::string upper = kFp;
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(envoi_check_value(secret, upper), envoi_check_value(secret, kFp));
  EXPECT_NE(envoi_check_value(secret, kFp2), envoi_check_value(secret, kFp));
  EXPECT_FALSE(envoi_check_value(secret, kFp.substr(1)));
  EXPECT_FALSE(envoi_check_value(secret, kFp + "0"));
  EXPECT_FALSE(envoi_check_value(secret, "g" + kFp.substr(1)));
  EXPECT_FALSE(envoi_check_value("FGHJKLMNPQR", kFp));

  const std::string controle = *envoi_check_value(secret, kFp);
  EnvoiCode good = parsed("ABCDE" + secret + controle);
  EXPECT_TRUE(envoi_fingerprint_matches(good, kFp));
  EXPECT_TRUE(envoi_fingerprint_matches(good, upper));
  EXPECT_FALSE(envoi_fingerprint_matches(good, kFp2));
  EXPECT_FALSE(envoi_fingerprint_matches(good, " " + kFp));
  // The id does not enter the check value; a wrong check value still parses.
  EXPECT_TRUE(envoi_fingerprint_matches(parsed("ZZZZZ" + secret + controle), kFp));
  // Swapping the first symbol for A, or for B when it is already A, guarantees a different
  // controle that still uses alphabet symbols.
  EnvoiCode wrong =
      parsed("ABCDE" + secret + (controle[0] == 'A' ? "B" : "A") + controle.substr(1));
  EXPECT_FALSE(envoi_fingerprint_matches(wrong, kFp));
}

TEST(PairingCodeMatches, NeedsSixteenSymbolsCarryingTheCertificatesCheck) {
  // A full pairing code is eight symbols followed by the eight-symbol check computed from them and
  // the fingerprint, sixteen in all.
  const std::string code = "ABCD2345" + *pairing_check_value("ABCD2345", kFp);
  struct Case {
    std::string typed, fp;
    bool match;
  } cases[] = {
      {code, kFp, true},
      {"abcd-2345 " + code.substr(8, 4) + "-" + code.substr(12), kFp, true},
      {code, kFp2, false},
      {code.substr(0, 15), kFp, false},
      {code + "A", kFp, false},
      {"ABCD234\u00c9" + code.substr(8), kFp, false},
      {"ABCD234I" + *pairing_check_value("ABCD234J", kFp), kFp, false},
      {code, kFp.substr(0, 63), false},
      {code, "", false},
  };
  // The row with "ABCD234I" borrows the check of "ABCD234J" to reach sixteen symbols, so its
  // refusal does not come from the length.
  for (const auto& c : cases) EXPECT_EQ(pairing_code_matches(c.typed, c.fp), c.match) << c.typed;
  EXPECT_FALSE(pairing_check_value("ABCD234I", kFp));
}

}  // namespace
}  // namespace zv::sync_proto
