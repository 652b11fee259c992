// The local password store "smtp-credentials.json" of app_data_dir(): one key per account id,
// its value the sealed JSON {"password", "host", "port", "username"} of the server the password
// was entered for. A value in the clear (a plain password) is sealed, unbound, when the store is
// opened; a sealed password without a server is bound to the account's server on first use.
// One process-wide lock serialises the load, change and save of the file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "zelvio/core/result.h"
#include "zelvio/host/kvstore.h"

namespace zv::email {

struct SmtpServer {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  bool operator==(const SmtpServer&) const = default;
};

struct LocalPassword {
  std::string password;              // never empty
  std::optional<SmtpServer> server;  // none: not yet bound
};

class PasswordStore {
 public:
  // None when the key is missing, its value is no text, cannot be unsealed or is empty.
  std::optional<LocalPassword> get(const std::string& id) const;
  // Sets the key to the sealed password and saves the file; an empty password removes the key.
  // Fails with "Failed to save store: …" (or the sealing's message).
  Status put(const std::string& id, const std::string& password, const SmtpServer& server);
  // Removes the key and saves the file.
  Status erase(const std::string& id);

 private:
  friend Status with_password_store(const std::function<Status(PasswordStore&)>& fn);
  explicit PasswordStore(host::KvStore s) : store_(std::move(s)) {}
  host::KvStore store_;
};

// Opens the store under its lock ("Store error: …" when it cannot be read) and runs `fn`.
Status with_password_store(const std::function<Status(PasswordStore&)>& fn);

}  // namespace zv::email
