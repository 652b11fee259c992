/*
 * Keeps receiver pairings by practitioner id in one JSON file under the config directory, with
 * tokens sealed on disk and open in memory. A load decodes the file and opens the tokens; a save
 * or removal loads the whole map, changes one entry and writes it back, so the file is the only
 * lasting state. One process-wide mutex covers each such cycle. It is not recursive, so code that
 * already holds it calls load_unlocked and not load_pairings.
 */
#include "zelvio/receiver/pairing_store.h"

#include <filesystem>
#include <mutex>

#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/settings/config_path.h"
#include "zelvio/settings/credentials.h"

namespace zv::receiver {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLog = "zelvio_lib::receiver::settings";
constexpr const char* kFileName = "receiver_pairing.json";
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

std::mutex& store_lock() {
  static std::mutex m;
  return m;
}

// The token in the clear, from the file's form. Also tells whether the file held it in the
// clear (it must then be sealed and written back).
void open_token(ReceiverPairing& p, bool& clear_found) {
  if (p.token.empty()) return;
  if (!settings::is_sealed_secret(p.token)) {
    clear_found = true;
    return;  // stored_token stays empty: the next write seals it
  }
  // The sealed text is set aside before the token is opened. If it cannot be opened here, the
  // token ends empty while stored_token survives, and write_pairings_file puts that text back
  // unchanged.
  p.stored_token = p.token;
  p.token = settings::unseal_secret(p.stored_token).value_or(std::string());
}

// One entry that does not parse rejects the whole map. An object with no "pairings" key gives an
// empty map instead of nullopt; load_unlocked tries the older form in both cases.
std::optional<PairingMap> decode_current(const json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("pairings");
  PairingMap out;
  if (it == doc.end()) return out;
  if (!it->is_object()) return std::nullopt;
  for (auto e = it->begin(); e != it->end(); ++e) {
    auto p = ReceiverPairing::from_json(e.value());
    if (!p) return std::nullopt;
    out[e.key()] = std::move(*p);
  }
  return out;
}

Result<fs::path> pairing_file() {
  ZV_TRY(fs::path dir, settings::config_dir());
  return dir / kFileName;
}

// The caller must hold store_lock, since a load may also write the file. A file that cannot be
// read or parsed gives an empty map, not an error.
PairingMap load_unlocked() {
  auto path = pairing_file();
  if (!path) return {};
  auto text = read_regular_file(*path, kMaxFileBytes);
  if (!text) return {};
  auto doc = parse_json(*text);
  if (!doc) return {};
  PairingMap map;
  if (auto cur = decode_current(*doc); cur && !cur->empty()) {
    map = std::move(*cur);
  } else {
    auto one = ReceiverPairing::from_json(*doc);
    // The older form is a single pairing at the top level of the document. A current file with an
    // empty "pairings" object also comes through here and ends as an empty map, having no address.
    if (!one || one->address.empty() || one->certPem.empty() || one->token.empty() ||
        one->practitionerId.empty())
      return {};
    ZV_INFO("zelvio_lib::receiver",
            "[Receiver] appairage repris depuis l'ancien format de fichier");
    // std::move is only a cast, so the key is still intact when operator[] copies it; the
    // assignment empties the source afterwards.
    map[one->practitionerId] = std::move(*one);
  }
  bool clear_found = false;
  for (auto& [id, p] : map) open_token(p, clear_found);
  // A token in the clear leaves the disk now, not at the next save (this also rewrites a
  // file of the older form in the current one).
  if (clear_found) {
    auto st = write_pairings_file(map);
    // A failed write is only logged: the map is already complete in memory and the caller still
    // gets it.
    if (!st) ZV_WARN(kLog, "[Receiver] jeton d'appairage non scellé : {}", st.error());
  }
  return map;
}

}  // namespace

// Needs a token that could be opened on this workstation, plus one way to find the receiver: an
// address or a receiverId.
bool ReceiverPairing::usable() const {
  return !token.empty() && !certPem.empty() && (!address.empty() || receiverId.has_value());
}

// The token is taken as the file holds it, sealed or clear; open_token sorts that out afterwards.
Result<ReceiverPairing> ReceiverPairing::from_json(const json& j) {
  if (!j.is_object()) return fail(invalid_type(j, "struct ReceiverPairing"));
  ReceiverPairing p;
  FieldReader r(j, "struct ReceiverPairing");
  r.req("address", p.address)
      .req("certPem", p.certPem)
      .req("certFingerprint", p.certFingerprint)
      .req("token", p.token)
      .req("posteId", p.posteId)
      .req("practitionerId", p.practitionerId)
      .req("label", p.label)
      .req("pairedAt", p.pairedAt)
      .req("receiverId", p.receiverId)
      .opt("remote", p.remote, false);
  return r.finish(std::move(p));
}

// The caller passes the token text, so the opened token in this object is not what gets written.
ordered_json ReceiverPairing::to_json(const std::string& token_text) const {
  ordered_json j;
  j["address"] = address;
  j["certPem"] = certPem;
  j["certFingerprint"] = certFingerprint;
  j["token"] = token_text;
  j["posteId"] = posteId;
  j["practitionerId"] = practitionerId;
  j["label"] = label;
  j["pairedAt"] = pairedAt;
  j["receiverId"] = receiverId ? ordered_json(*receiverId) : ordered_json(nullptr);
  j["remote"] = remote;
  return j;
}

// Replaces the whole file with the given map, so entries left out are lost. It takes no lock
// itself. A sealing failure returns before the file is touched.
Status write_pairings_file(const PairingMap& pairings) {
  ZV_TRY(fs::path dir, settings::config_dir());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("création du dossier de config : " + error_code_text(ec));
  ordered_json all = ordered_json::object();
  for (const auto& [id, p] : pairings) {
    std::string token_text;
    if (p.token.empty()) {
      token_text = p.stored_token;  // unopenable here: kept for whoever can open it
    } else if (!p.stored_token.empty() &&
               settings::unseal_secret(p.stored_token) == std::optional<std::string>(p.token)) {
      token_text = p.stored_token;
    } else {
      auto sealed = settings::seal_secret(p.token);
      if (!sealed) return fail("sérialisation de l'appairage : " + sealed.error());
      token_text = std::move(*sealed);
    }
    all[id] = p.to_json(token_text);
  }
  ordered_json doc;
  doc["pairings"] = std::move(all);
  auto st = write_file_atomically(dir / kFileName, dump_pretty(doc), 0600);
  if (!st) return fail("écriture de l'appairage : " + st.error());
  return {};
}

PairingMap load_pairings() {
  std::lock_guard<std::mutex> g(store_lock());
  return load_unlocked();
}

Status save_pairing(const ReceiverPairing& pairing) {
  const std::string id = trim_unicode(pairing.practitionerId);
  if (id.empty()) return fail("appairage sans praticien : enregistrement refusé");
  // Held from load to write, so two saves at once cannot each start from the same map and drop the
  // other's entry.
  std::lock_guard<std::mutex> g(store_lock());
  PairingMap map = load_unlocked();
  map[id] = pairing;
  return write_pairings_file(map);
}

// An unknown id gives a default ReceiverPairing, not an error. The id is trimmed as in
// save_pairing, so both reach the same key.
ReceiverPairing pairing_for_practitioner(const std::string& practitioner_id) {
  auto map = load_pairings();
  auto it = map.find(trim_unicode(practitioner_id));
  return it == map.end() ? ReceiverPairing{} : it->second;
}

// Removing an id that is not there succeeds. When the last pairing goes, the file itself is
// deleted instead of being written with an empty map.
Status remove_pairing(const std::string& practitioner_id) {
  std::lock_guard<std::mutex> g(store_lock());
  PairingMap map = load_unlocked();
  if (map.erase(trim_unicode(practitioner_id)) == 0) return {};
  if (!map.empty()) return write_pairings_file(map);
  auto path = pairing_file();
  if (!path) return {};
  std::error_code ec;
  const bool exists = fs::exists(*path, ec);
  if (ec || !exists) return {};
  // remove returns false with no error code when the file is already gone, which counts as
  // success.
  if (!fs::remove(*path, ec) && ec)
    return fail("suppression de l'appairage : " + error_code_text(ec));
  return {};
}

Status forget_pairing(const std::string& practitioner_id) {
  ZV_TRY_VOID(remove_pairing(practitioner_id));
  ZV_INFO("zelvio_lib::receiver", "[Receiver] appairage oublié sur ce poste");
  return {};
}

}  // namespace zv::receiver
