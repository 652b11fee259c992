/*
 * Keeps the account rows in the catalogue and their passwords in the local store, bound to the
 * host, port and login they were entered for. Creating an account or changing its password writes
 * the store first and the row second; deleting goes the other way round. Reading a password goes
 * through smtp_config_password, which moves a password found in a row to the store and refuses a
 * local copy bound to another server. Where both are held at once, the password store is entered
 * first and the catalogue locked inside it; the remaining functions finish with one before
 * entering the other, and new code must keep that order.
 */
#include "smtp_store.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common.h"
#include "password_store.h"
#include "zelvio/core/log.h"
#include "zelvio/core/record_reader.h"
#include "zelvio/core/time.h"
#include "zelvio/core/uuid.h"
#include "zelvio/export/email/email.h"

namespace zv::email {
namespace {

using catalog::CatalogState;

struct PresetInfo {
  SmtpPreset preset;
  const char* text;
  const char* host;
};
// The texts must stay in lower case, since parse_smtp_preset lowers its input before comparing.
// Rows are found by value, except that info falls back on index 4, so custom must keep that place.
constexpr PresetInfo kPresets[] = {
    {SmtpPreset::gmail, "gmail", "smtp.gmail.com"},
    {SmtpPreset::yahoo, "yahoo", "smtp.mail.yahoo.com"},
    {SmtpPreset::outlook, "outlook", "smtp-mail.outlook.com"},
    {SmtpPreset::office365, "office365", "smtp.office365.com"},
    {SmtpPreset::custom, "custom", ""},
};

const PresetInfo& info(SmtpPreset p) {
  for (const auto& i : kPresets)
    if (i.preset == p) return i;
  return kPresets[4];
}

// "UTC" in any case may stand for the offset; a space or "t" between date and time.
SysTime parse_created_at(std::string text) {
  // "10:00:00 UTC" loses its last three characters, then the space, and becomes "10:00:00+00:00".
  // A text of three characters or fewer is left alone.
  if (text.size() > 3) {
    std::string tail = text.substr(text.size() - 3);
    // The cast matters: toupper is undefined for a negative char, which a byte above 127 can be.
    for (auto& c : tail) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (tail == "UTC") {
      text.resize(text.size() - 3);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      text += "+00:00";
    }
  }
  // An unreadable date does not fail the row; the account shows the current time instead, which
  // then differs from one reading to the next.
  return parse_rfc3339(text).value_or(wall_now());
}

SmtpServer server_of(const SmtpConfig& c) { return {c.host, c.port, c.username}; }

// The account's server as stored now; none when there is no such row.
Result<std::optional<SmtpServer>> row_server(sql::Db& db, const std::string& id) {
  // The column order matches the indexes read below. A port that does not fit 16 bits is an error
  // here, not a missing row.
  return db.query_optional("SELECT host, port, username FROM smtp_configs WHERE id = ?1", {id},
                           [](const sql::Row& r) -> Result<SmtpServer> {
                             ZV_TRY(auto host, r.get<std::string>(0));
                             ZV_TRY(auto port, r.get<std::uint16_t>(1));
                             ZV_TRY(auto user, r.get<std::string>(2));
                             return SmtpServer{host, port, user};
                           });
}

// Touches the password alone: the verified flag stays, because moving a password to the store does
// not change the login.
Status clear_password_column(sql::Db& db, const std::string& id) {
  auto r = db.execute("UPDATE smtp_configs SET password = NULL, updated_at = ?2 WHERE id = ?1", id,
                      now_utc_timestamp());
  if (!r) return fail("Update error: " + r.error());
  return {};
}

Status store_smtp_password(const std::string& id, const std::string& password,
                           const SmtpServer& server) {
  ZV_TRY_VOID(
      with_password_store([&](PasswordStore& s) -> Status { return s.put(id, password, server); }));
  // An empty password is still handed to the store; only the log line is left out.
  if (!password.empty()) print_line("[SMTP Store] Password stored for config: " + id);
  return {};
}

// The password of one account, the caller holding the catalogue lock. A password found in the
// row is moved to the local store; a local copy serves only the server it was entered for.
Result<std::string> smtp_config_password(sql::Db& db, PasswordStore& store, const std::string& id) {
  auto local = store.get(id);
  auto row_pw = db.query_value<std::optional<std::string>>(
      "SELECT password FROM smtp_configs WHERE id = ?1", {id});
  auto server = row_server(db, id);
  const std::optional<SmtpServer> current = server ? *server : std::optional<SmtpServer>{};
  // A password in the row wins over the local copy, as it was written later by another
  // workstation. It needs a readable server too, since the local copy is bound to one.
  if (row_pw && *row_pw && !(*row_pw)->empty() && current) {
    const std::string pw = **row_pw;
    // The store is rewritten only when there is no local copy, or when its password or server
    // differs. A repeated call with an equal copy goes straight on to clearing the column.
    if (!local || local->password != pw || local->server != current) {
      // When the store cannot be written, the function returns before the column is cleared: the
      // row then holds the only usable copy. The caller still gets the password, and the next call
      // tries again.
      if (auto s = store.put(id, pw, *current); !s) {
        ZV_WARN(kLogTarget,
                "[SMTP] mot de passe du compte {} non enregistré dans le store local : {}", id,
                s.error());
        return pw;
      }
      ZV_INFO(kLogTarget,
              "[SMTP] mot de passe du compte {} reçu d'un autre poste, enregistré sur ce poste",
              id);
    }
    // A failure here costs nothing but a warning. The next call finds the same password in both
    // places, skips the store and tries the clearing again.
    if (auto s = clear_password_column(db, id); !s)
      ZV_WARN(kLogTarget, "[SMTP] mot de passe du compte {} non retiré du catalogue : {}", id,
              s.error());
    return pw;
  }
  if (!local) return fail(kPasswordMissing);
  if (!current) return local->password;  // no row: nothing to bind or check
  if (!local->server) {
    // Sealed from a plain value: it was entered for this account, so it serves its server.
    if (auto s = store.put(id, local->password, *current); !s)
      ZV_WARN(kLogTarget,
              "[SMTP] mot de passe du compte {} non enregistré dans le store local : {}", id,
              s.error());
    return local->password;
  }
  // Host, port and login all count: a copy sealed for port 587 is refused once the row says 465.
  // The caller gets the same error as for an absent password, so the remedy is the same, entering
  // it again.
  if (*local->server != *current) {
    // Entered for another server: it must not reach this one, and the account needs a new test.
    ZV_WARN(kLogTarget,
            "[SMTP] mot de passe du compte {} saisi pour un autre serveur, à saisir à nouveau", id);
    (void)db.execute("UPDATE smtp_configs SET is_verified = 0 WHERE id = ?1 AND is_verified != 0",
                     id);
    return fail(kPasswordMissing);
  }
  return local->password;
}

}  // namespace

const char* to_text(SmtpPreset p) { return info(p).text; }
const char* preset_host(SmtpPreset p) { return info(p).host; }

// The root locale keeps the lowering independent of the user's language; under Turkish rules
// "GMAIL" would get a dotless i and miss "gmail". Surrounding spaces are not trimmed, so " gmail"
// is custom.
SmtpPreset parse_smtp_preset(const std::string& text) {
  std::string lower;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(lower);
  for (const auto& i : kPresets)
    if (lower == i.text) return i.preset;
  return SmtpPreset::custom;
}

ordered_json SmtpConfig::to_json() const {
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["name"] = name;
  j["preset"] = to_text(preset);
  j["host"] = host;
  j["port"] = port;
  j["username"] = username;
  j["useTls"] = use_tls;
  j["useStarttls"] = use_starttls;
  j["fromName"] = from_name;
  j["fromEmail"] = from_email;
  j["replyTo"] = reply_to ? ordered_json(*reply_to) : ordered_json(nullptr);
  j["isDefault"] = is_default;
  j["isVerified"] = is_verified;
  j["createdAt"] = format_utc_z(created_at);
  return j;
}

Result<SmtpConfigInput> SmtpConfigInput::from_json(const json& j) {
  SmtpConfigInput in;
  ZV_TRY_VOID(read_record(
      j, "SmtpConfigInput",
      {text_field("name", in.name), opt_text_field("preset", in.preset),
       opt_text_field("host", in.host), typed_field("port", false, in.port),
       text_field("username", in.username), text_field("password", in.password),
       opt_bool_field("useTls", in.use_tls), opt_bool_field("useStarttls", in.use_starttls),
       opt_text_field("fromName", in.from_name), text_field("fromEmail", in.from_email),
       opt_text_field("replyTo", in.reply_to), opt_bool_field("isDefault", in.is_default)}));
  return in;
}

// The indexes 0 to 13 follow the order of kSmtpColumns; a column added or moved there must be
// added or moved here. An unknown preset text becomes custom and a bad date the current time, so
// neither fails the row.
Result<SmtpConfig> smtp_config_from_row(const sql::Row& r) {
  SmtpConfig c;
  ZV_TRY(c.id, r.get<std::string>(0));
  ZV_TRY(c.name, r.get<std::string>(1));
  ZV_TRY(std::string preset, r.get<std::string>(2));
  c.preset = parse_smtp_preset(preset);
  ZV_TRY(c.host, r.get<std::string>(3));
  ZV_TRY(c.port, r.get<std::uint16_t>(4));
  ZV_TRY(c.username, r.get<std::string>(5));
  ZV_TRY(c.use_tls, r.get<bool>(6));
  ZV_TRY(c.use_starttls, r.get<bool>(7));
  ZV_TRY(c.from_name, r.get<std::string>(8));
  ZV_TRY(c.from_email, r.get<std::string>(9));
  ZV_TRY(c.reply_to, r.get<std::optional<std::string>>(10));
  ZV_TRY(c.is_default, r.get<bool>(11));
  ZV_TRY(c.is_verified, r.get<bool>(12));
  ZV_TRY(std::string created, r.get<std::string>(13));
  c.created_at = parse_created_at(created);
  return c;
}

Result<std::vector<SmtpConfig>> list_smtp_configs(CatalogState& state) {
  ZV_TRY(auto g, lock_catalog(state));
  // The default account comes first, the others by name.
  auto st = (*g)->conn.prepare(std::string("SELECT ") + kSmtpColumns +
                               " FROM smtp_configs ORDER BY is_default DESC, name");
  if (!st) return fail("SQL error: " + st.error());
  std::vector<SmtpConfig> out;
  // first tells a query that never ran from one that broke off: an error on the first step is
  // returned, a later one ends the list with the rows already read.
  for (bool first = true;; first = false) {
    auto has = st->step();
    if (!has) {
      if (first) return fail("Query error: " + has.error());
      break;  // the rows read so far
    }
    if (!*has) break;
    // A row that cannot be read is left out; the others are still listed.
    if (auto c = smtp_config_from_row(st->row())) out.push_back(std::move(*c));
  }
  return out;
}

Result<SmtpConfig> create_smtp_config(CatalogState& state, const SmtpConfigInput& in) {
  SmtpConfig c;
  c.id = uuid_v4();
  c.name = in.name;
  c.preset = in.preset ? parse_smtp_preset(*in.preset) : SmtpPreset::custom;
  // The preset only supplies the host, and only when none was given; port and TLS flags have the
  // same defaults for every preset. A custom account without a host gets an empty one, which
  // make_transport refuses later.
  c.host = in.host.value_or(preset_host(c.preset));
  c.port = in.port.value_or(587);
  c.username = in.username;
  c.use_tls = in.use_tls.value_or(false);
  c.use_starttls = in.use_starttls.value_or(true);
  c.from_name = in.from_name.value_or("");
  c.from_email = in.from_email;
  c.reply_to = in.reply_to;
  c.is_default = in.is_default.value_or(false);
  c.created_at = wall_now();
  // Before the row is inserted, so a store that cannot be written leaves no account without its
  // password. The catalogue is not locked yet, which keeps the order store, then catalogue.
  ZV_TRY_VOID(store_smtp_password(c.id, in.password, server_of(c)));
  ZV_TRY(auto g, lock_catalog(state));
  sql::Db& db = (*g)->conn;
  // Immediate takes SQLite's write lock at the start. Clearing the old default and inserting the
  // new row are committed together, so a failed insertion does not commit the loss of the default.
  auto tx = db.transaction(sql::TxKind::Immediate);
  if (!tx) return fail("SQL error: " + tx.error());
  if (c.is_default) {
    // Must come before the insertion: it clears the flag on every row and would take it from the
    // new one as well.
    if (auto r = db.execute("UPDATE smtp_configs SET is_default = 0"); !r)
      return fail("SQL error: " + r.error());
  }
  // The flag is_verified starts at 0 until a connection test succeeds, and the password column is
  // bound to NULL, the password being in the store already.
  auto ins = db.execute(
      "INSERT INTO smtp_configs (id, name, preset, host, port, username, use_tls, use_starttls, "
      "from_name, from_email, reply_to, is_default, is_verified, created_at, updated_at, password) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
      sql::Params{c.id, c.name, to_text(c.preset), c.host, int(c.port), c.username, int(c.use_tls),
                  int(c.use_starttls), c.from_name, c.from_email, sql::Value(c.reply_to),
                  int(c.is_default), 0, format_rfc3339(c.created_at), now_utc_timestamp(),
                  sql::Value()});
  if (!ins) return fail("Insert error: " + ins.error());
  if (auto s = tx->commit(); !s) return fail("Insert error: " + s.error());
  return c;
}

Result<bool> delete_smtp_config(CatalogState& state, const std::string& id) {
  print_line("[SMTP Store] Deleting password for config: " + id);
  bool deleted = false;
  {
    ZV_TRY(auto g, lock_catalog(state));
    auto r = (*g)->conn.execute("DELETE FROM smtp_configs WHERE id = ?1", id);
    if (!r) return fail("Delete error: " + r.error());
    // False means there was no such row, not an error; the local copy is erased in that case too.
    deleted = *r > 0;
  }
  // Only once the row is gone: a failed deletion keeps the account usable here.
  auto s = with_password_store([&](PasswordStore& st) { return st.erase(id); });
  // The account is already gone from the catalogue, so a copy left behind is only logged and the
  // deletion still counts.
  if (!s)
    ZV_WARN(kLogTarget, "[SMTP Store] copie locale du compte {} non retirée : {}", id, s.error());
  return deleted;
}

Result<bool> update_smtp_password(CatalogState& state, const std::string& id,
                                  const std::string& password) {
  // The server is copied out under a first lock, released before the store is entered. The
  // password is then sealed for the server the row named at that moment.
  SmtpServer server;
  {
    ZV_TRY(auto g, lock_catalog(state));
    auto found = row_server((*g)->conn, id);
    if (!found) return fail("Query error: " + found.error());
    if (!*found) return fail("Configuration SMTP non trouvée");
    server = **found;
  }
  ZV_TRY_VOID(store_smtp_password(id, password, server));
  {
    ZV_TRY(auto g, lock_catalog(state));
    sql::Db& db = (*g)->conn;
    // The row count is checked because the catalogue was unlocked in between: zero means the
    // account was deleted meanwhile. Clearing the column also keeps an older password in the row
    // from replacing the new one at the next reading.
    auto r = db.execute("UPDATE smtp_configs SET password = NULL, updated_at = ?2 WHERE id = ?1",
                        id, now_utc_timestamp());
    if (!r) return fail("Update error: " + r.error());
    if (*r == 0) return fail("Configuration SMTP non trouvée");
    // A new password has not been tried yet, so the account must pass the connection test again.
    if (auto v = db.execute("UPDATE smtp_configs SET is_verified = 0 WHERE id = ?1", id); !v)
      return fail("Update error: " + v.error());
  }
  print_line("[SMTP] Mot de passe mis à jour pour config: " + id);
  return true;
}

Result<SmtpConfig> load_smtp_config(sql::Db& db, const std::string& id) {
  return db.query_row(std::string("SELECT ") + kSmtpColumns + " FROM smtp_configs WHERE id = ?1",
                      {id}, smtp_config_from_row);
}

Result<std::string> load_smtp_password(CatalogState& state, const std::string& id) {
  // Carries the answer out of the callback, which can return only a Status. A missing password
  // travels in here while the callback itself succeeds; if the lock fails, out stays empty, and
  // the error returns before it is read.
  std::optional<Result<std::string>> out;
  ZV_TRY_VOID(with_password_store([&](PasswordStore& store) -> Status {
    ZV_TRY(auto g, lock_catalog(state));
    out = smtp_config_password((*g)->conn, store, id);
    return {};
  }));
  return std::move(*out);
}

Status align_smtp_passwords(CatalogState& state) {
  return with_password_store([&](PasswordStore& store) -> Status {
    auto g = catalog::lock_open_catalog(state);
    if (!g) {
      // Only a poisoned lock is a failure; the other errors are taken to mean that no catalogue is
      // open.
      if (g.error() == kPoisonedLock) return fail("Lock error: " + g.error());
      return {};  // no open catalogue: nothing to align
    }
    sql::Db& db = (**g)->conn;
    // The ids are collected before the loop, because the loop updates the same table.
    auto ids = db.query_all("SELECT id FROM smtp_configs", {},
                            [](const sql::Row& r) { return r.get<std::string>(0); });
    if (!ids) return fail("SQL error: " + ids.error());
    // Called for its effect, moving passwords out of the rows. The result is dropped so that one
    // account without a password does not stop the others.
    for (const auto& id : *ids) (void)smtp_config_password(db, store, id);
    return {};
  });
}

}  // namespace zv::email
