/*
 * Looks for a newer version and fetches its package. check() downloads a small JSON manifest,
 * compares its version with the running one and picks the entry for this platform;
 * download_and_verify() takes that result, fetches the package into memory and writes it to disk
 * only once its Ed25519 signature matches. The plugin at the end offers both steps to the pages as
 * commands, using an endpoint and key from the environment or the build. The package is stored,
 * not installed.
 */
#include "zelvio/host/updater.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "zelvio/core/base64.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/log.h"
#include "zelvio/host/content_policy.h"
#include "zelvio/host/paths.h"

#if !defined(ZELVIO_UPDATE_ENDPOINT) || !defined(ZELVIO_UPDATE_PUBKEY)
#error "the build sets ZELVIO_UPDATE_ENDPOINT and ZELVIO_UPDATE_PUBKEY"
#endif

namespace zv::host {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "zelvio_host::updater";
constexpr std::size_t kMaxManifestBytes = std::size_t(1) << 20;
// Pure Ed25519 verifies the whole message at once, so the package is held in memory.
constexpr std::size_t kMaxPackageBytes = std::size_t(512) << 20;

// ---- semantic versions ----

struct SemVer {
  std::string major, minor, patch;  // digits without leading zeros, compared by length first
  // The dot-separated parts after the '-'; empty for a release.
  std::vector<std::string> pre;
};

// False for an empty text, which is how the missing number in "1..2" gets refused.
bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}
// "0" and "10" pass, "01" does not. cmp_numeric depends on this to compare by length.
bool is_numeric_id(std::string_view s) { return is_digits(s) && (s.size() == 1 || s[0] != '0'); }
bool is_ident(std::string_view s) {
  return !s.empty() &&
         s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
             std::string_view::npos;
}

// Keeps empty pieces: "1..3" gives "1", "" and "3", and an empty text gives one empty piece. The
// callers' checks then refuse them.
std::vector<std::string> split_dots(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    out.emplace_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

Result<SemVer> parse_semver(std::string_view text) {
  auto bad = [&] { return fail("version invalide `" + std::string(text) + "`"); };
  std::string_view s = text;
  // The '+' part is cut first because it may itself contain a '-'. "1.2.3-rc.1+b-5" splits into
  // the build part "b-5", the pre-release parts "rc" and "1", and the core 1.2.3. The build part
  // is checked but not kept, so versions differing only there compare equal.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    for (const auto& id : split_dots(s.substr(plus + 1)))
      if (!is_ident(id)) return bad();
    s = s.substr(0, plus);
  }
  SemVer v;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = split_dots(s.substr(dash + 1));
    // A number with a leading zero is refused in the pre-release part, where it would be compared
    // by value, but accepted in the build part.
    for (const auto& id : v.pre)
      if (!is_ident(id) || (is_digits(id) && !is_numeric_id(id))) return bad();
    s = s.substr(0, dash);
  }
  auto core = split_dots(s);
  if (core.size() != 3) return bad();
  for (const auto& n : core)
    if (!is_numeric_id(n)) return bad();
  v.major = core[0];
  v.minor = core[1];
  v.patch = core[2];
  return v;
}

// Without leading zeros the longer number is the larger, so "10" beats "9"; at equal length text
// order is number order. No conversion takes place, so numbers of any length compare without
// overflow.
int cmp_numeric(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a == b ? 0 : (a < b ? -1 : 1);
}

// Gives -1, 0 or 1. Major, minor and patch decide first, and the pre-release parts count only when
// those are equal.
int cmp_semver(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{&a.major, &b.major}, {&a.minor, &b.minor}, {&a.patch, &b.patch}})
    if (int c = cmp_numeric(*x, *y)) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() || b.pre.empty())
    return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool nx = is_digits(x), ny = is_digits(y);
    // Two numbers compare by value, a number ranks below a word, and two words compare as text. So
    // rc.2 comes before rc.10, and 1 before alpha.
    int c = nx && ny ? cmp_numeric(x, y) : nx != ny ? (nx ? -1 : 1) : x.compare(y);
    if (c) return c < 0 ? -1 : 1;
  }
  // All shared parts are equal, so the shorter list ranks lower: alpha comes before alpha.1.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// ---- HTTP ----

struct Sink {
  std::string body;
  std::size_t max = 0;
  // Kept apart because libcurl reports the aborted transfer only as a general write error.
  bool too_large = false;
};

// libcurl calls this for each piece of the body, and any return other than the piece's length
// stops the transfer. A body of exactly `max` bytes is still accepted.
std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  if (sink->body.size() + len > sink->max) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, len);
  return len;
}

// GET `url` into memory; a status outside 2xx, a stall or a body over `max` is a failure.
Result<std::string> http_get(const std::string& url, std::size_t max, long total_timeout_s) {
  // Global setup must happen once, before the first handle, and requests may start on several
  // threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return fail("Impossible de préparer la requête de mise à jour");
  Sink sink;
  sink.max = max;
  char err[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for its timeouts, which does not suit a program with threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  // Gives up when less than one byte per second arrives over 30 seconds. A slow but moving
  // download may go on, which is why the package can be fetched with no total limit (0).
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
  if (total_timeout_s > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, total_timeout_s);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Zelvio-Updater");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  // Tested before rc, which is also an error in this case but with a less useful text.
  if (sink.too_large)
    return fail("Réponse du serveur de mises à jour trop volumineuse (plus de " +
                std::to_string(max) + " octets)");
  // libcurl does not fill the buffer for every error, so its general text is the fallback.
  if (rc != CURLE_OK)
    return fail("Impossible de joindre le serveur de mises à jour : " +
                std::string(err[0] ? err : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // libcurl counts a 404 as a completed transfer, so the status needs its own check. After
  // redirects it is that of the last answer.
  if (status < 200 || status > 299)
    return fail("Le serveur de mises à jour a répondu " + std::to_string(status) + " pour " + url);
  return std::move(sink.body);
}

// ---- signatures and files ----

Status verify_ed25519(const std::vector<unsigned char>& key, const std::vector<unsigned char>& sig,
                      std::string_view data) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      &EVP_PKEY_free);
  if (!k) return fail("Clé publique de mise à jour invalide");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest is named, because Ed25519 does its own hashing and OpenSSL refuses one here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1)
    return fail("Clé publique de mise à jour invalide");
  // Only 1 means a match. A mismatch gives 0 and other errors may be negative, so a plain test for
  // non-zero would let those through.
  if (EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return fail("La signature de la mise à jour ne correspond pas : paquet refusé");
  return {};
}

// The last path segment of the URL, restricted to harmless characters.
std::string package_file_name(const Update& u) {
  std::string_view s = u.url;
  if (auto sep = s.find("://"); sep != std::string_view::npos) s = s.substr(sep + 3);
  s = s.substr(0, s.find_first_of("?#"));
  auto slash = s.rfind('/');
  std::string name(slash == std::string_view::npos ? std::string_view{} : s.substr(slash + 1));
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-' && ch != '_' &&
        ch != '+')
      ch = '_';
  // Also replaces "." and "..", which would name a folder. Version 2.0.0 gives
  // "zelvio-2.0.0.update".
  if (name.empty() || name[0] == '.') name = "zelvio-" + u.version + ".update";
  return name;
}

// Writes beside the target and renames, so the final name only ever holds a whole file.
Status write_file(const fs::path& path, std::string_view bytes) {
  // The same folder means the same file system, so the rename replaces the target in one step.
  fs::path part = path;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // Closed before the test, so that an error while flushing the last bytes is seen too.
    out.close();
    if (!out) {
      // Read before the removal below, which may change errno.
      int e = errno;
      std::error_code ignored;
      fs::remove(part, ignored);
      return fail("Impossible d'écrire la mise à jour " + path.string() + " : " + os_error_text(e));
    }
  }
  std::error_code ec;
  fs::rename(part, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return fail("Impossible d'écrire la mise à jour " + path.string() + " : " +
                error_code_text(ec));
  }
  return {};
}

// A variable set to an empty text counts as unset.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

}  // namespace

Result<UpdatePackage> UpdatePackage::from_json(const json& j) {
  UpdatePackage p;
  FieldReader r(j, "struct UpdatePackage");
  r.req("url", p.url).req("signature", p.signature);
  return r.finish(std::move(p));
}

Result<UpdateManifest> UpdateManifest::from_json(const json& j) {
  UpdateManifest m;
  FieldReader r(j, "struct UpdateManifest");
  r.req("version", m.version).req("notes", m.notes).req("pub_date", m.pub_date);
  r.req("platforms", m.platforms);
  return r.finish(std::move(m));
}

// Missing notes or date are written as null, so the page finds the same fields each time. The
// signature is left out.
ordered_json Update::to_json() const {
  ordered_json j;
  j["version"] = version;
  j["notes"] = notes ? ordered_json(*notes) : ordered_json(nullptr);
  j["date"] = date ? ordered_json(*date) : ordered_json(nullptr);
  j["url"] = url;
  return j;
}

// Negative when `a` is older: "1.2.0" against "1.10.0" gives -1. A malformed version on either
// side is an error, not an order.
Result<int> compare_versions(std::string_view a, std::string_view b) {
  ZV_TRY(auto x, parse_semver(a));
  ZV_TRY(auto y, parse_semver(b));
  return cmp_semver(x, y);
}

Result<std::optional<Update>> check(const std::string& endpoint, std::string_view current_version) {
  // Parsed before the request, so a malformed current version fails without touching the network.
  ZV_TRY(auto current, parse_semver(current_version));
  ZV_TRY(auto text, http_get(endpoint, kMaxManifestBytes, 60));
  auto doc = parse_json_strict(text);
  if (!doc) return fail("Manifeste de mise à jour invalide : " + doc.error());
  auto manifest = UpdateManifest::from_json(*doc);
  if (!manifest) return fail("Manifeste de mise à jour invalide : " + manifest.error());
  auto offered = parse_semver(manifest->version);
  if (!offered) return fail("Manifeste de mise à jour invalide : " + offered.error());
  // An equal or older version is no update, so a manifest cannot offer a downgrade. With 1.4.0
  // running, 1.4.0-rc.1 is not offered either.
  if (cmp_semver(*offered, current) <= 0) return std::optional<Update>{};
  auto it = manifest->platforms.find(kUpdatePlatform);
  // A newer version without a package for this platform is logged and reported as no update, not
  // as an error.
  if (it == manifest->platforms.end()) {
    ZV_WARN(kTarget, "version {} publiée sans paquet pour {}", manifest->version, kUpdatePlatform);
    return std::optional<Update>{};
  }
  ZV_INFO(kTarget, "mise à jour disponible : {} (actuelle {})", manifest->version, current_version);
  return std::optional<Update>{Update{manifest->version, manifest->notes, manifest->pub_date,
                                      it->second.url, it->second.signature}};
}

// Returns the path of the stored package. Nothing is created in dest_dir unless the signature
// matched.
Result<fs::path> download_and_verify(const Update& update, std::string_view pubkey,
                                     const fs::path& dest_dir) {
  auto key = base64_decode(pubkey);
  // An Ed25519 public key has 32 bytes and a signature 64. Both are checked before the download,
  // so a malformed one does not cost a large transfer.
  if (!key || key->size() != 32) return fail("Clé publique de mise à jour invalide");
  auto sig = base64_decode(update.signature);
  if (!sig || sig->size() != 64) return fail("Signature de la mise à jour invalide");
  ZV_TRY(auto bytes, http_get(update.url, kMaxPackageBytes, 0));
  if (auto v = verify_ed25519(*key, *sig, bytes); !v) {
    ZV_WARN(kTarget, "paquet {} refusé : signature invalide", update.url);
    return std::move(v).take_error();
  }
  std::error_code ec;
  fs::create_directories(dest_dir, ec);
  if (ec)
    return fail("Impossible de créer le dossier " + dest_dir.string() + " : " +
                error_code_text(ec));
  fs::path path = dest_dir / package_file_name(update);
  ZV_TRY_VOID(write_file(path, bytes));
  ZV_INFO(kTarget, "mise à jour {} vérifiée et conservée : {}", update.version, path.string());
  return path;
}

// The environment is read at each call, and the value set by the build is the fallback.
std::string update_endpoint() { return env_or("ZELVIO_UPDATE_ENDPOINT", ZELVIO_UPDATE_ENDPOINT); }
std::string update_pubkey() { return env_or("ZELVIO_UPDATE_PUBKEY", ZELVIO_UPDATE_PUBKEY); }

// The update server is the one outside origin the pages may reach.
std::vector<std::string> configured_servers() {
  std::vector<std::string> out;
  // An endpoint without a usable origin leaves the list empty, so no server is added.
  if (auto o = url_origin(update_endpoint()); !o.empty()) out.push_back(o);
  return out;
}

Plugin updater_plugin() {
  Plugin p{"updater", {}, {}};
  p.commands["check"] = [](App app, const json&) -> Result<json> {
    ZV_TRY(auto u, check(update_endpoint(), app.info().version));
    // The page gets null when there is no update, and an error only when the check itself failed.
    return u ? sorted_json(u->to_json()) : json(nullptr);
  };
  // Checks again rather than trusting a URL from the page; nothing is run afterwards.
  p.commands["download"] = [](App app, const json&) -> Result<json> {
    ZV_TRY(auto u, check(update_endpoint(), app.info().version));
    // The update seen by an earlier "check" may be gone by now; that is null again, not an error.
    if (!u) return json(nullptr);
    ZV_TRY(auto cache, app_cache_dir());
    ZV_TRY(auto path, download_and_verify(*u, update_pubkey(), cache / "updates"));
    return json(path.string());
  };
  return p;
}

}  // namespace zv::host
