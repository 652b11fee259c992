/*
 * Turns a deep link opened by another program into checked patient data. split_url separates
 * scheme and query, the query is decoded into a map, and each field passes its own validator
 * before ExternalPatientData is filled. The first bad field ends the parse with its message,
 * except the birth date, which is simply left out. The launch command wraps this and returns the
 * record as JSON text.
 */
#include "zelvio/practice/external_patients/external_patients.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <map>

#include "zelvio/core/ascii.h"
#include "zelvio/core/deep_link_redaction.h"
#include "zelvio/core/log.h"
#include "zelvio/core/utf8.h"
#include "zelvio/practice/vdds_push/form.h"

namespace zv::external_patients {

namespace {

constexpr const char* kTarget = "zelvio_lib::external_patients";

// Code points of a UTF-8 text (an invalid byte reads as U+FFFD).
std::vector<UChar32> code_points(std::string_view s) {
  std::vector<UChar32> out;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves i forward itself, and sets c negative for an ill-formed sequence.
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

// Covers letters of any script and numbers beyond 0 to 9, such as "²" or Roman numeral signs.
bool alphanumeric(UChar32 c) {
  if (u_isUAlphabetic(c)) return true;
  const auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The limit of 50 counts bytes after trimming, not characters: 26 letters "é" take 52 bytes and
// are refused. Invalid UTF-8 fails too, as U+FFFD is no letter or number.
Result<std::string> validate_external_id(const std::optional<std::string>& raw) {
  if (!raw) return fail("ID patient manquant");
  const std::string v(trim_unicode_white_space(*raw, Utf8Reading::strict, StrayByte::not_space));
  if (v.empty() || v.size() > 50) return fail("ID patient invalide");
  for (UChar32 c : code_points(v))
    if (!alphanumeric(c) && c != '-' && c != '_')
      return fail("ID patient contient des caractères interdits");
  return v;
}

// A missing system becomes "unknown", but one that is present must match the list exactly. An
// empty value or one in capitals is refused.
Result<std::string> validate_external_system(const std::optional<std::string>& raw) {
  if (!raw) return std::string("unknown");
  const std::string v(trim_unicode_white_space(*raw, Utf8Reading::strict, StrayByte::not_space));
  for (const char* ok : {"julie", "logos", "manual", "matisse", "other", "unknown"})
    if (v == ok) return v;
  return fail("Système externe non autorisé");
}

// The whole text must match. The accented range ends at U+00FF, so "é" passes, while "Ł" or an
// accent sent as a separate combining character does not.
bool name_matches(const std::string& v) {
  UErrorCode status = U_ZERO_ERROR;
  // Compiled on each use; nothing is kept between calls.
  std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(u8"^[a-zA-ZÀ-ÿ\\s\\-']+$"), 0, status));
  // An ICU failure counts as no match, so the name is refused.
  if (U_FAILURE(status)) return false;
  std::unique_ptr<icu::RegexMatcher> m(p->matcher(icu::UnicodeString::fromUTF8(v), status));
  if (U_FAILURE(status)) return false;
  const bool r = m->matches(status);
  return U_SUCCESS(status) && r;
}

// `what` names the field in each message. The limit of 100 counts bytes after trimming.
Result<std::string> validate_name(const std::optional<std::string>& raw, const std::string& what) {
  if (!raw) return fail(what + " manquant");
  const std::string v(trim_unicode_white_space(*raw, Utf8Reading::strict, StrayByte::not_space));
  if (v.empty() || v.size() > 100) return fail(what + " invalide");
  if (!name_matches(v)) return fail(what + " contient des caractères interdits");
  return v;
}

// False for empty text, so std::stoi is not handed an empty string.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Year-month-day with hyphens, a real calendar day (one or two digits for month and day).
std::optional<std::string> validate_birth_date(const std::optional<std::string>& raw) {
  // None stands both for a missing date and for a bad one; the caller cannot tell them apart.
  if (!raw) return std::nullopt;
  const std::string v(trim_unicode_white_space(*raw, Utf8Reading::strict, StrayByte::not_space));
  // The search starts at 1, so a leading hyphen stays in the year and fails the digit test.
  const auto a = v.find('-', 1), b = a == std::string::npos ? a : v.find('-', a + 1);
  if (b == std::string::npos) return std::nullopt;
  const std::string y = v.substr(0, a), m = v.substr(a + 1, b - a - 1), d = v.substr(b + 1);
  // The length limits keep std::stoi within the range of int. A third hyphen ends up in the day
  // and is refused here.
  if (!digits(y) || y.size() > 6 || !digits(m) || m.size() > 2 || !digits(d) || d.size() > 2)
    return std::nullopt;
  const int year = std::stoi(y), month = std::stoi(m), day = std::stoi(d);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February gets its 29th day in leap years: 2000-02-29 passes, as 2000 divides by 400, and
  // 1900-02-29 does not.
  if (day > kDays[month - 1] + (month == 2 && leap)) return std::nullopt;
  // The trimmed text is returned as written, so "1990-5-1" is not padded.
  return v;
}

// The scheme in lower case and the query of an absolute URL; none when the text is not one.
std::optional<std::pair<std::string, std::string>> split_url(std::string_view url) {
  std::string s(trim_unicode_white_space(url, Utf8Reading::strict, StrayByte::not_space));
  const auto colon = s.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The first character must be a letter; digits, "+", "-" and "." may follow.
    if (!(letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))))
      return std::nullopt;
    scheme += ascii_lower(c);
  }
  std::string rest = s.substr(colon + 1);
  // The fragment goes first, so a "?" behind "#" does not start a query: "a:b#c?d=1" has none.
  rest = rest.substr(0, rest.find('#'));
  const auto q = rest.find('?');
  // Host and path are dropped, so links that differ only there are treated alike.
  return std::pair{scheme, q == std::string::npos ? std::string() : rest.substr(q + 1)};
}

Result<json> handle_external_patient_launch(cmd::Ctx& c) {
  auto url = c.req<std::string>("urlString");
  // The link carries the patient's name and birth date, so only its redacted form is logged.
  ZV_INFO(kTarget, "Handling external patient launch: {}", redact_deep_link_for_log(url));
  ZV_TRY(auto data, parse_external_patient_link(url));
  // The result is a JSON string that contains the serialised object, so the receiver has to parse
  // it once more.
  return json(dump_compact(data.to_json()));
}

}  // namespace

ordered_json ExternalPatientData::to_json() const {
  ordered_json o;
  o["external_id"] = external_id;
  o["external_system"] = external_system;
  o["nom"] = nom;
  o["prenom"] = prenom;
  // An absent date is written as null, so the key is present in every record.
  o["date_naissance"] = date_naissance ? ordered_json(*date_naissance) : ordered_json(nullptr);
  return o;
}

Result<ExternalPatientData> parse_external_patient_link(const std::string& url) {
  auto parts = split_url(url);
  if (!parts) return fail("URL invalide");
  if (parts->first != "zelvio") return fail("Protocole non autorisé");
  std::map<std::string, std::string> q;
  // A repeated key keeps its last value: "nom=A&nom=B" gives "B".
  for (auto& [k, v] : vdds_push::form_urlencoded_pairs(parts->second)) q[k] = v;
  auto get = [&](const char* k) -> std::optional<std::string> {
    auto it = q.find(k);
    if (it == q.end()) return std::nullopt;
    return it->second;
  };
  ExternalPatientData d;
  ZV_TRY(d.external_id, validate_external_id(get("id")));
  ZV_TRY(d.external_system, validate_external_system(get("system")));
  ZV_TRY(d.nom, validate_name(get("nom"), "Nom"));
  ZV_TRY(d.prenom, validate_name(get("prenom"), "Prénom"));
  // Not wrapped in ZV_TRY: a bad birth date does not refuse the patient.
  d.date_naissance = validate_birth_date(get("naissance"));
  return d;
}

void register_commands(cmd::Registry& r) {
  r.add("handle_external_patient_launch", cmd::Mode::Async, &handle_external_patient_launch);
}

}  // namespace zv::external_patients
