/*
 * Hands out one loaded key-value store at a time for reading, setting or removing passwords.
 * Callers enter through with_password_store, which locks, loads the file, seals what is still in
 * the clear and then runs their callback. Inside it, get only reads the loaded values, while put
 * and erase change them and save before they return.
 */
#include "password_store.h"

#include <openssl/crypto.h>

#include "common.h"
#include "zelvio/core/sync.h"
#include "zelvio/host/paths.h"
#include "zelvio/settings/credentials.h"

namespace zv::email {
namespace {

constexpr const char* kStoreFile = "smtp-credentials.json";

std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

// OPENSSL_cleanse is used because a plain memset on a string about to die may be optimised away.
// The length stays, so the string still counts as not empty.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// Seals every value found in the clear; true when one changed.
bool seal_clear_values(host::KvStore& store) {
  bool changed = false;
  for (const auto& key : store.keys()) {
    auto v = store.get(key);
    // Skipping sealed values keeps a second run from sealing them twice.
    if (!v || !v->is_string() || settings::is_sealed_secret(v->get<std::string>())) continue;
    std::string plain = v->get<std::string>();
    auto sealed = settings::seal_secret(plain);
    wipe(plain);
    if (!sealed) continue;
    store.set(key, json(*sealed));
    changed = true;
  }
  return changed;
}

}  // namespace

std::optional<LocalPassword> PasswordStore::get(const std::string& id) const {
  auto v = store_.get(id);
  if (!v || !v->is_string()) return std::nullopt;
  auto opened = settings::unseal_secret(v->get<std::string>());
  if (!opened) return std::nullopt;
  LocalPassword out;
  auto doc = parse_json_strict(*opened);
  // Anything but an object with "password" is taken as the password itself: the text 12345 parses
  // as JSON, but as a number, so it is kept whole.
  if (doc && doc->is_object() && doc->contains("password")) {
    const json& d = *doc;
    auto pw = read_value<std::string>(d["password"]);
    if (!pw) return std::nullopt;
    out.password = std::move(*pw);
    // A missing field counts as a failed read. One bad field leaves the server unset, yet the
    // password is still returned.
    auto host = d.contains("host") ? read_value<std::string>(d["host"]) : fail("");
    auto port = d.contains("port") ? read_value<std::uint16_t>(d["port"]) : fail("");
    auto user = d.contains("username") ? read_value<std::string>(d["username"]) : fail("");
    if (host && port && user) out.server = SmtpServer{*host, *port, *user};
  } else {
    out.password = *opened;  // sealed from a plain value: not yet bound to a server
  }
  wipe(*opened);
  if (out.password.empty()) return std::nullopt;
  return out;
}

Status PasswordStore::put(const std::string& id, const std::string& password,
                          const SmtpServer& server) {
  if (password.empty()) return erase(id);
  json doc = {{"password", password},
              {"host", server.host},
              {"port", server.port},
              {"username", server.username}};
  std::string text = dump_compact(doc);
  auto sealed = settings::seal_secret(text);
  // Wiped before the error check, so both outcomes clear the text.
  wipe(text);
  if (!sealed) return fail("Failed to save store: " + sealed.error());
  store_.set(id, json(*sealed));
  if (auto s = store_.save(); !s) return fail("Failed to save store: " + s.error());
  return {};
}

Status PasswordStore::erase(const std::string& id) {
  store_.erase(id);
  if (auto s = store_.save(); !s) return fail("Failed to save store: " + s.error());
  return {};
}

// The mutex is not recursive: `fn` must not call with_password_store again.
Status with_password_store(const std::function<Status(PasswordStore&)>& fn) {
  std::lock_guard<std::mutex> lock(store_mutex());
  auto dir = host::app_data_dir();
  if (!dir) return fail("Store error: " + dir.error());
  auto loaded = host::KvStore::load(*dir / kStoreFile);
  if (!loaded) return fail("Store error: " + loaded.error());
  PasswordStore store(std::move(*loaded));
  // A password in the clear must not wait for the next change to leave the file.
  if (seal_clear_values(store.store_)) (void)store.store_.save();
  return fn(store);
}

}  // namespace zv::email
