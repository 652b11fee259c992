#include "zelvio/settings/credentials.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <filesystem>
#include <functional>
#include <map>

#include "settings_file.h"
#include "zelvio/core/base64.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/log.h"
#include "zelvio/core/sync.h"
#include "zelvio/core/time.h"
#include "zelvio/host/kvstore.h"
#include "zelvio/host/paths.h"
#include "zelvio/host/protect.h"
#include "zelvio/settings/commands.h"

namespace zv::settings {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLog = "zelvio_lib::settings::credentials";
constexpr const char* kStoreName = ".credentials.dat";
// Marks a sealed password inside an entry; a text without it is a password in the clear.
constexpr std::string_view kSealedPrefix = "zvprot:";

struct OpenStore {
  host::KvStore store;
  // The memory copy holds changes the file lacks (a re-sealed password, a failed save).
  bool unsaved = false;
};

Mutex<std::map<fs::path, OpenStore>>& open_stores() {
  static Mutex<std::map<fs::path, OpenStore>> stores;
  return stores;
}

// Seals every password found in the clear; true when one was changed. A password that cannot
// be sealed now stays as it is and is read as it is.
bool seal_clear_passwords(host::KvStore& store) {
  bool changed = false;
  for (const auto& domain : store.keys()) {
    auto entry = store.get(domain);
    if (!entry || !entry->is_object()) continue;
    auto pw = entry->find("password");
    if (pw == entry->end() || !pw->is_string() || is_sealed_secret(pw->get<std::string>()))
      continue;
    auto sealed = seal_secret(pw->get<std::string>());
    if (!sealed) continue;
    *pw = *sealed;
    store.set(domain, std::move(*entry));
    changed = true;
  }
  return changed;
}

std::string damaged_suffix() {
  const UtcFields u = utc_fields(std::chrono::system_clock::now());
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", u.year, u.month, u.day, u.hour, u.minute,
                     u.second);
}

// The store at `path`; a damaged one is renamed aside (kept for whoever wants to look at it)
// and a new one started, so that saving credentials keeps working.
Result<host::KvStore> load_or_set_aside(const fs::path& path) {
  bool damaged = false;
  auto loaded = host::KvStore::load(path, &damaged);
  if (loaded || !damaged) return loaded;
  const fs::path aside = path.string() + ".damaged-" + damaged_suffix();
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) {
    ZV_WARN(kLog, "[Credentials] magasin illisible ({}), mise à l'écart impossible : {}",
            loaded.error(), error_code_text(ec));
    return std::move(loaded).take_error();
  }
  ZV_WARN(kLog, "[Credentials] magasin illisible ({}) mis à l'écart : {}", loaded.error(),
          aside.string());
  return host::KvStore::load(path);
}

// Runs `fn` on the open store of this user, loading it on first use.
template <class F>
auto with_store(F&& fn) -> decltype(fn(std::declval<OpenStore&>())) {
  ZV_TRY(fs::path dir, host::app_data_dir());
  const fs::path path = dir / kStoreName;
  ZV_TRY(auto stores, open_stores().lock());
  auto it = stores->find(path);
  if (it == stores->end()) {
    ZV_TRY(host::KvStore loaded, load_or_set_aside(path));
    OpenStore s{std::move(loaded)};
    s.unsaved = seal_clear_passwords(s.store);
    it = stores->emplace(path, std::move(s)).first;
  }
  // Passwords found in the clear must not wait for the next save to leave the file.
  if (it->second.unsaved && it->second.store.save()) it->second.unsaved = false;
  return fn(it->second);
}

Result<ordered_json> cmd_save_credentials(cmd::Ctx& c) {
  auto domain = c.req<std::string>("domain");
  auto email = c.req<std::string>("email");
  auto password = c.req<std::string>("password");
  ZV_TRY_VOID(save_credentials(domain, email, password));
  return json(nullptr);
}

Result<ordered_json> cmd_get_credentials(cmd::Ctx& c) {
  auto domain = c.req<std::string>("domain");
  ZV_TRY(auto cred, get_credentials(domain));
  if (!cred) return json(nullptr);
  return to_answer(cred->to_json());
}

Result<ordered_json> cmd_list_saved_domains(cmd::Ctx&) {
  ZV_TRY(auto domains, list_saved_domains());
  return json(domains);
}

}  // namespace

bool is_sealed_secret(const std::string& stored) { return stored.starts_with(kSealedPrefix); }

Result<std::string> seal_secret(const std::string& plain_text) {
  host::Bytes plain(plain_text.begin(), plain_text.end());
  auto sealed = host::protect(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!sealed) return fail("Erreur protection du mot de passe: " + sealed.error());
  return std::string(kSealedPrefix) + base64_encode(sealed->data(), sealed->size());
}

std::optional<std::string> unseal_secret(const std::string& stored) {
  if (!is_sealed_secret(stored)) return std::nullopt;
  auto raw = base64_decode(std::string_view(stored).substr(kSealedPrefix.size()));
  if (!raw) return std::nullopt;
  auto plain = host::unprotect(*raw);
  if (!plain) return std::nullopt;
  std::string out(plain->begin(), plain->end());
  OPENSSL_cleanse(plain->data(), plain->size());
  return out;
}

Result<Credential> Credential::from_json(const json& j) {
  Credential c;
  FieldReader r(j, "struct Credential");
  r.req("email", c.email).req("password", c.password).req("domain", c.domain);
  return r.finish(std::move(c));
}

ordered_json Credential::to_json() const {
  ordered_json j = ordered_json::object();
  j["email"] = email;
  j["password"] = password;
  j["domain"] = domain;
  return j;
}

Status save_credentials(const std::string& domain, const std::string& email,
                        const std::string& password) {
  return with_store([&](OpenStore& s) -> Status {
    ZV_TRY(std::string sealed, seal_secret(password));
    s.store.set(domain, sorted_json(Credential{email, sealed, domain}.to_json()));
    s.unsaved = true;
    ZV_TRY_VOID(s.store.save());
    s.unsaved = false;
    return {};
  });
}

Result<std::optional<Credential>> get_credentials(const std::string& domain) {
  return with_store([&](OpenStore& s) -> Result<std::optional<Credential>> {
    auto entry = s.store.get(domain);
    if (!entry) return std::optional<Credential>{};
    auto cred = Credential::from_json(*entry);
    if (!cred) return std::optional<Credential>{};
    if (is_sealed_secret(cred->password)) {
      auto plain = unseal_secret(cred->password);
      if (!plain) return std::optional<Credential>{};
      cred->password = std::move(*plain);
    }
    return std::optional<Credential>{std::move(cred).value()};
  });
}

Result<std::vector<std::string>> list_saved_domains() {
  return with_store(
      [](OpenStore& s) -> Result<std::vector<std::string>> { return s.store.keys(); });
}

void register_credentials_commands(cmd::Registry& r) {
  r.add("save_credentials", cmd::Mode::Sync, &cmd_save_credentials);
  r.add("get_credentials", cmd::Mode::Sync, &cmd_get_credentials);
  r.add("list_saved_domains", cmd::Mode::Sync, &cmd_list_saved_domains);
}

}  // namespace zv::settings
