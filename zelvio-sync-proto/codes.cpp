/*
 * Turns typed codes into checked parts and derives the check symbols that tie a code to a
 * certificate fingerprint. parse_envoi_code normalises the text, rejects foreign characters, then
 * cuts it into 5, 12 and 8 symbols, leaving the check value untested. envoi_fingerprint_matches
 * does that second step by recomputing the last part from the secret and the fingerprint. Pairing
 * codes follow the same scheme with 8 symbols plus 8 check symbols, but under another digest tag.
 */
#include "zelvio/sync_proto/codes.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <array>

#include "digest.h"
#include "zelvio/core/text.h"
#include "zelvio/core/utf8.h"

// The digest tags are shared with the practice server; they come from the build.
#ifndef ZELVIO_TAG_ENVOI_CHECK
#error "ZELVIO_TAG_ENVOI_CHECK must be set by the build"
#endif

namespace zv::sync_proto {
namespace {

constexpr std::string_view kCheckTag = ZELVIO_TAG_ENVOI_CHECK;
constexpr std::string_view kSecretTag = ZELVIO_TAG_ENVOI_SECRET;
constexpr std::string_view kPairingTag = ZELVIO_TAG_PAIRING;
// Each tag opens its digest input, so a changed tag changes every value derived with it; a tag of
// another length stops the build.
static_assert(kCheckTag.size() == 24 && kSecretTag.size() == 22 && kPairingTag.size() == 21,
              "digest tags have fixed lengths");

bool is_symbol(char32_t c) {
  // The range test must come before the cast: U+0141 cut to one byte would be 0x41, "A", and pass.
  return c < 0x80 && kCodeAlphabet.find(static_cast<char>(c)) != std::string_view::npos;
}

bool all_symbols(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!is_symbol(static_cast<unsigned char>(c))) return false;
  return true;
}

// The digests cover the fingerprint as hex text, not as 32 raw bytes, so both letter cases must be
// brought to one form before hashing.
std::optional<std::string> lower_fingerprint(std::string_view fp) {
  if (fp.size() != 64) return std::nullopt;
  std::string out = ascii_lower_text(fp);
  for (char c : out)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return out;
}

// Five bytes are 40 bits, exactly eight 5-bit symbols, taken big-endian. Bytes 00 00 00 00 21 give
// v = 33 = 1 * 32 + 1, hence "AAAAAABB".
std::string symbols_of(const Digest& d) {
  std::uint64_t v = 0;
  for (int i = 0; i < 5; ++i) v = (v << 8) | d[i];
  return encode_symbols(v, 0, 8);
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  std::int32_t n = 0;
  UBool err = false;
  U8_APPEND(buf, n, 4, static_cast<UChar32>(c), err);
  // A value UTF-8 cannot hold, such as a lone surrogate, adds nothing.
  if (!err) out.append(buf, static_cast<std::size_t>(n));
}

std::string utf8_of(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

}  // namespace

std::string EnvoiCodeError::message() const {
  if (kind == Kind::WrongLength)
    return "Le code doit compter 25 caractères, celui-ci en compte " + std::to_string(length) +
           ". Vérifiez qu'il est complet.";
  std::string m = "Le caractère « ";
  m += utf8_of(character);
  m += " » ne fait pas partie des codes Zelvio. Vérifiez le code reçu.";
  return m;
}

std::string trim_unicode(std::string_view text) {
  return std::string(trim_unicode_white_space(text, Utf8Reading::strict, StrayByte::not_space));
}

std::string normalize_code(std::string_view typed) {
  std::u16string kept;
  kept.reserve(typed.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(typed.data());
  const auto len = static_cast<std::int32_t>(typed.size());
  for (std::int32_t i = 0; i < len;) {
    UChar32 c;
    // Malformed bytes are kept as U+FFFD instead of being skipped, so parse_envoi_code refuses
    // them as a foreign character.
    U8_NEXT_OR_FFFD(s, i, len, c);
    if (c == '-' || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) continue;
    if (U_IS_BMP(c)) {
      kept.push_back(static_cast<char16_t>(c));
    } else {
      kept.push_back(static_cast<char16_t>(U16_LEAD(c)));
      kept.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  // Root-locale full upper-casing, character by character in effect: no locale rule applies.
  std::u16string upper(kept.size() * 3 + 1, u'\0');
  UErrorCode st = U_ZERO_ERROR;
  // Full upper-casing can lengthen the text, up to three units for one (U+0390 does so), hence the
  // factor 3 in the buffer size; the extra unit leaves room for the terminator.
  std::int32_t n = u_strToUpper(upper.data(), static_cast<std::int32_t>(upper.size()), kept.data(),
                                static_cast<std::int32_t>(kept.size()), "", &st);
  // The empty result reaches parse_envoi_code as a code of length 0.
  if (U_FAILURE(st)) return {};
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(upper.data(), i, n, c);
    append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

std::variant<EnvoiCode, EnvoiCodeError> parse_envoi_code(std::string_view typed) {
  const std::string norm = normalize_code(typed);
  const auto* s = reinterpret_cast<const std::uint8_t*>(norm.data());
  const auto len = static_cast<std::int32_t>(norm.size());
  std::size_t count = 0;
  for (std::int32_t i = 0; i < len; ++count) {
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, len, c);
    // Foreign characters are reported before any wrong length, and in normalised form: a typed "o"
    // is named as "O", which the alphabet lacks, like "I", "0" and "1".
    if (!is_symbol(static_cast<char32_t>(c)))
      return EnvoiCodeError{EnvoiCodeError::Kind::ForeignChar, 0, static_cast<char32_t>(c)};
  }
  if (count != 25) return EnvoiCodeError{EnvoiCodeError::Kind::WrongLength, count, 0};
  std::string_view v(norm);
  // Every character is now known to be an ASCII symbol, so 25 characters are 25 bytes, the byte
  // offsets 0, 5 and 17 fall between symbols, and the optional is never empty here.
  return *validate_envoi_code_parts(v.substr(0, 5), v.substr(5, 12), v.substr(17, 8));
}

std::string format_envoi_code(const EnvoiCode& code) {
  const std::string all = code.id() + code.secret() + code.controle();
  std::string out;
  // The printed groups do not follow the parts: the fourth holds the last 2 symbols of the secret
  // and the first 3 of the check value.
  for (std::size_t i = 0; i < all.size(); i += 5) {
    if (i) out += '-';
    out.append(all, i, 5);
  }
  return out;
}

bool is_valid_envoi_id(std::string_view text) { return all_symbols(text, 5); }
bool is_valid_envoi_secret(std::string_view text) { return all_symbols(text, 12); }

std::optional<EnvoiCode> validate_envoi_code_parts(std::string_view id, std::string_view secret,
                                                   std::string_view controle) {
  if (!is_valid_envoi_id(id) || !is_valid_envoi_secret(secret) || !all_symbols(controle, 8))
    return std::nullopt;
  return EnvoiCode(std::string(id), std::string(secret), std::string(controle));
}

std::optional<std::string> envoi_check_value(std::string_view secret,
                                             std::string_view fingerprint) {
  auto fp = lower_fingerprint(fingerprint);
  if (!is_valid_envoi_secret(secret) || !fp) return std::nullopt;
  return symbols_of(sha256_joined(kCheckTag, secret, std::string_view(*fp)));
}

bool envoi_fingerprint_matches(const EnvoiCode& code, std::string_view fingerprint) {
  // A malformed fingerprint gives no value and so counts as a mismatch.
  auto v = envoi_check_value(code.secret(), fingerprint);
  return v && *v == code.controle();
}

std::string envoi_secret_proof(std::string_view secret) {
  const Digest d = sha256_joined(kSecretTag, secret);
  return lower_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::optional<std::string> pairing_check_value(std::string_view prefix,
                                               std::string_view fingerprint) {
  // Unlike the secret in envoi_check_value, the prefix may be typed loosely. Normalising it again,
  // as happens when pairing_code_matches calls, leaves ASCII text unchanged.
  const std::string norm = normalize_code(prefix);
  auto fp = lower_fingerprint(fingerprint);
  if (!all_symbols(norm, 8) || !fp) return std::nullopt;
  return symbols_of(sha256_joined(kPairingTag, std::string_view(norm), std::string_view(*fp)));
}

bool pairing_code_matches(std::string_view typed, std::string_view fingerprint) {
  const std::string norm = normalize_code(typed);
  if (norm.size() != 16) return false;
  // size() counts bytes, so eight two-byte characters would also pass as 16; refusing non-ASCII
  // makes the cut after 8 bytes a cut after 8 characters.
  for (char c : norm)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  auto v = pairing_check_value(std::string_view(norm).substr(0, 8), fingerprint);
  // The last 8 need no symbol check of their own, since they must equal a string made of symbols.
  return v && *v == std::string_view(norm).substr(8);
}

std::string encode_symbols(std::uint64_t value, unsigned low, unsigned high) {
  std::string out;
  // The test runs before the decrement, so group low is included and low >= high gives an empty
  // string. Value 33 with groups [0, 2) gives "BB".
  for (unsigned i = high; i-- > low;) {
    const unsigned shift = 5 * i;
    // Shifting a 64-bit value by 64 or more is undefined, so groups from 13 up (shift 65) read as
    // 0 and give "A".
    out += kCodeAlphabet[shift < 64 ? (value >> shift) & 31 : 0];
  }
  return out;
}

std::string lower_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    // char may be signed; without the cast a byte such as 0xAB could become a negative index
    // instead of giving "ab".
    const auto b = static_cast<unsigned char>(ch);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace zv::sync_proto
