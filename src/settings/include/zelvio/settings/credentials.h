// Remembered sign-ins of the user interface, one per domain, in the per-user key-value store
// ".credentials.dat" of app_data_dir(). Passwords are kept sealed with host::protect; one found
// in the clear (an older or foreign file) is sealed and written back as soon as the store is
// first opened. Nothing here is logged.
//
// The store is loaded on first use in the process and then kept in memory, one per file path,
// shared by the callers under one lock; any thread may call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::settings {

struct Credential {
  std::string email;
  std::string password;
  std::string domain;

  // The three keys are required texts; others are ignored.
  static Result<Credential> from_json(const json& j);
  ordered_json to_json() const;
};

// Replaces the domain's entry and writes the whole store. Fails with the store's error text,
// or when the password cannot be sealed (it is then not stored at all); after a failed write
// the entry stays set in memory.
Status save_credentials(const std::string& domain, const std::string& email,
                        const std::string& password);
// The entry with its password in the clear; nothing when there is no entry for exactly that
// domain, when it is not of the expected shape, or when its password cannot be unsealed.
// Fails with the store's error text.
Result<std::optional<Credential>> get_credentials(const std::string& domain);
// Every domain of the store. Fails with the store's error text.
Result<std::vector<std::string>> list_saved_domains();

// The sealed form of a secret kept in a store file: "zvprot:" and the base64 of its
// host::protect seal. Fails when the secret cannot be sealed (nothing is then to be stored).
Result<std::string> seal_secret(const std::string& plain);
// Whether a stored text is in sealed form; any other text is a secret in the clear.
bool is_sealed_secret(const std::string& stored);
// The secret of a sealed text; none when it is not sealed or not sealed by this user's key.
std::optional<std::string> unseal_secret(const std::string& stored);

}  // namespace zv::settings
