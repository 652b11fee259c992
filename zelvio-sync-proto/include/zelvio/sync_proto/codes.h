// Envoi codes and pairing codes: how a typed code is normalised, parsed and bound to the
// certificate of the practice server that issued it. The practice server draws every code;
// this side only reads, shows and checks them.
//
// Every function is pure (no I/O, no state, no clock) and may run on any thread, including
// inside a TLS handshake. None of them fails loudly: malformed input gives nothing or false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zv::sync_proto {

// The 32 code symbols; a symbol's value is its position.
inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// A parsed envoi code. Only parse_envoi_code and validate_envoi_code_parts make one, so its
// parts always hold 5, 12 and 8 symbols of the alphabet.
class EnvoiCode {
 public:
  // The alias under which the relay knows the practice server holding the envoi.
  const std::string& id() const { return id_; }
  // Names and authorises the envoi on that server.
  const std::string& secret() const { return secret_; }
  // Binds the code to the server's certificate.
  const std::string& controle() const { return controle_; }

  bool operator==(const EnvoiCode&) const = default;

 private:
  EnvoiCode(std::string id, std::string secret, std::string controle)
      : id_(std::move(id)), secret_(std::move(secret)), controle_(std::move(controle)) {}
  friend std::optional<EnvoiCode> validate_envoi_code_parts(std::string_view, std::string_view,
                                                            std::string_view);
  std::string id_, secret_, controle_;
};

// Why a typed envoi code was refused: its length (in characters, after normalisation), or the
// first character that is no code symbol.
struct EnvoiCodeError {
  enum class Kind { WrongLength, ForeignChar };
  Kind kind;
  std::size_t length = 0;  // WrongLength
  char32_t character = 0;  // ForeignChar
  // The French message shown to the user.
  std::string message() const;
};

// Drops White_Space characters and "-", upper-cases everything else (full mapping: "ß" gives
// "SS"). Invalid UTF-8 reads as U+FFFD.
std::string normalize_code(std::string_view typed);

// The text without the White_Space characters at either end; invalid UTF-8 stops the trimming
// where it stands.
std::string trim_unicode(std::string_view text);

// A typed envoi code (any case, spaces and hyphens anywhere). The check value is not verified
// here: see envoi_fingerprint_matches.
std::variant<EnvoiCode, EnvoiCodeError> parse_envoi_code(std::string_view typed);

// Five groups of five symbols joined by "-".
std::string format_envoi_code(const EnvoiCode& code);

// Parts as the server gives them: exact symbols, no normalisation.
std::optional<EnvoiCode> validate_envoi_code_parts(std::string_view id, std::string_view secret,
                                                   std::string_view controle);
bool is_valid_envoi_id(std::string_view text);
bool is_valid_envoi_secret(std::string_view text);

// 8 symbols bound to the secret and the fingerprint (64 hex digits, either case); nothing when
// either is malformed.
std::optional<std::string> envoi_check_value(std::string_view secret, std::string_view fingerprint);
bool envoi_fingerprint_matches(const EnvoiCode& code, std::string_view fingerprint);

// 64 lower-case hex digits naming a secret without revealing it.
std::string envoi_secret_proof(std::string_view secret);

// The check value of a pairing code's 8-symbol prefix; nothing when prefix or fingerprint is
// malformed.
std::optional<std::string> pairing_check_value(std::string_view prefix,
                                               std::string_view fingerprint);
// True when the typed code is 16 symbols whose last 8 are the check value of the first 8 and
// this fingerprint.
bool pairing_code_matches(std::string_view typed, std::string_view fingerprint);

// The 5-bit groups [low, high) of `value` as symbols, most significant first.
std::string encode_symbols(std::uint64_t value, unsigned low, unsigned high);

std::string lower_hex(std::string_view bytes);

}  // namespace zv::sync_proto
