// SMTP accounts in the catalogue table smtp_configs, and their passwords in this workstation's
// local store "smtp-credentials.json" (app_data_dir()). A password never lies in a catalogue
// row: the column is only ever written NULL, and a password found there (an older workstation
// may still write one) is moved to the local store. A local copy is sealed together with the
// host, port and login it was entered for, and serves only that server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/core/time.h"

namespace zv::email {

enum class SmtpPreset { gmail, yahoo, outlook, office365, custom };
const char* to_text(SmtpPreset p);
// The preset's submission host; empty for custom.
const char* preset_host(SmtpPreset p);
// Lower-cased (Unicode) and compared with the five texts; anything else is custom.
SmtpPreset parse_smtp_preset(const std::string& text);

struct SmtpConfig {
  std::string id;
  std::string name;
  SmtpPreset preset = SmtpPreset::custom;
  std::string host;
  std::uint16_t port = 587;
  std::string username;
  bool use_tls = false;
  bool use_starttls = true;
  std::string from_name;
  std::string from_email;
  std::optional<std::string> reply_to;
  bool is_default = false;
  bool is_verified = false;
  SysTime created_at{};

  ordered_json to_json() const;  // 14 keys; never the password
};

struct SmtpConfigInput {
  std::string name;
  std::optional<std::string> preset;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string username;
  std::string password;
  std::optional<bool> use_tls;
  std::optional<bool> use_starttls;
  std::optional<std::string> from_name;
  std::string from_email;
  std::optional<std::string> reply_to;
  std::optional<bool> is_default;

  // Object or array of the twelve values.
  static Result<SmtpConfigInput> from_json(const json& j);
};

inline constexpr const char* kSmtpColumns =
    "id, name, preset, host, port, username, use_tls, use_starttls, from_name, from_email, "
    "reply_to, is_default, is_verified, created_at";
// One row of kSmtpColumns. Fails for a NULL in any column but reply_to, a port outside
// 0…65535 or a flag that is no integer.
Result<SmtpConfig> smtp_config_from_row(const sql::Row& row);

inline constexpr const char* kPasswordMissing =
    "[PASSWORD_MISSING] Le mot de passe de ce compte email n'est pas enregistré sur ce poste.";

Result<std::vector<SmtpConfig>> list_smtp_configs(catalog::CatalogState& state);
Result<SmtpConfig> create_smtp_config(catalog::CatalogState& state, const SmtpConfigInput& in);
Result<bool> delete_smtp_config(catalog::CatalogState& state, const std::string& id);
Result<bool> update_smtp_password(catalog::CatalogState& state, const std::string& id,
                                  const std::string& password);
// The account, on the caller's locked connection; a missing row is sql::kNoRows.
Result<SmtpConfig> load_smtp_config(sql::Db& db, const std::string& id);
// The account's password for its current host, port and login (locks the catalogue itself).
Result<std::string> load_smtp_password(catalog::CatalogState& state, const std::string& id);

}  // namespace zv::email
