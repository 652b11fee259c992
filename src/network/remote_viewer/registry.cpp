/*
 * Keeps the device registry: its JSON form, its file, the expiry of pending pairings, and lookup
 * by token or id. The list functions work on a plain vector and take no lock, so callers sharing a
 * list must hold the state lock around them. Changes stay in memory until save_remote_devices
 * writes the whole list again.
 */
#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "zelvio/core/base64.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/core/uuid.h"
#include "zelvio/network/remote_viewer/remote_registry.h"

namespace zv::remote_viewer {

namespace {

constexpr const char* kTarget = "zelvio_lib::network::remote_viewer";
constexpr std::size_t kMaxRegistryFile = 16 * 1024 * 1024;

}  // namespace

ordered_json RemoteDevice::to_json() const {
  ordered_json j;
  j["id"] = id;
  j["token"] = token;
  j["status"] = status;
  j["createdAt"] = created_at;
  j["lastSeen"] = opt_json(last_seen);
  j["deviceId"] = opt_json(device_id);
  j["deviceName"] = opt_json(device_name);
  j["model"] = opt_json(model);
  j["os"] = opt_json(os);
  j["features"] = features;
  j["label"] = opt_json(label);
  return j;
}

Result<RemoteDevice> RemoteDevice::from_json(const json& j) {
  if (!j.is_object()) return fail(invalid_type(j, "struct RemoteDevice"));
  RemoteDevice d;
  FieldReader r(j, "struct RemoteDevice");
  r.req("id", d.id).req("token", d.token).req("status", d.status).req("createdAt", d.created_at);
  r.opt("lastSeen", d.last_seen).opt("deviceId", d.device_id).opt("deviceName", d.device_name);
  r.opt("model", d.model).opt("os", d.os).opt("features", d.features, false).opt("label", d.label);
  return r.finish(std::move(d));
}

std::string remote_devices_text(const std::vector<RemoteDevice>& devices) {
  ordered_json a = ordered_json::array();
  for (const auto& d : devices) a.push_back(d.to_json());
  return dump_pretty(a);
}

Result<std::vector<RemoteDevice>> parse_remote_devices(std::string_view text) {
  ZV_TRY(json j, parse_json_strict(text));
  return read_value<std::vector<RemoteDevice>>(j);
}

// A file that is missing, unreadable or too large, or text that does not parse, gives an empty
// list with no error reported.
std::vector<RemoteDevice> load_remote_devices(const fs::path& path) {
  auto text = read_regular_file(path, kMaxRegistryFile);
  if (!text) return {};
  auto devices = parse_remote_devices(*text);
  return devices ? std::move(devices).value() : std::vector<RemoteDevice>{};
}

void save_remote_devices(const std::vector<RemoteDevice>& devices, const fs::path& path) {
  // Mode 0600 limits the file to its owner, since it holds the tokens in clear. A failed write is
  // logged and not returned, so the list in memory can be ahead of the file.
  if (auto st = write_file_atomically(path, remote_devices_text(devices), 0600); !st)
    ZV_WARN(kTarget, "[Remote] Écriture de {} impossible : {}", path.string(), st.error());
}

namespace {

bool pairing_expired(const RemoteDevice& d, SysTime now) {
  if (d.status != "pending") return false;
  auto t = parse_rfc3339(d.created_at);
  // A creation time that cannot be parsed counts as expired, so a damaged pending entry does not
  // linger.
  if (!t) return true;
  // The cast drops fractions of a second: an age of the window plus 0.9 s still counts as the
  // window and has not expired.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *t).count() > kPairingWindowSeconds;
}

}  // namespace

std::size_t purge_expired_pairings(std::vector<RemoteDevice>& devices, SysTime now) {
  const auto before = devices.size();
  std::erase_if(devices, [&](const RemoteDevice& d) { return pairing_expired(d, now); });
  return before - devices.size();
}

// Read-only counterpart of purge_expired_pairings, which lets a caller under the shared lock learn
// whether a purge is due.
bool any_expired_pairing(const std::vector<RemoteDevice>& devices, SysTime now) {
  return std::any_of(devices.begin(), devices.end(),
                     [&](const RemoteDevice& d) { return pairing_expired(d, now); });
}

void drop_pending_pairings(std::vector<RemoteDevice>& devices) {
  std::erase_if(devices, [](const RemoteDevice& d) { return d.status == "pending"; });
}

void remove_remote_device(std::vector<RemoteDevice>& devices, const std::string& id) {
  std::erase_if(devices, [&](const RemoteDevice& d) { return d.id == id; });
}

bool tokens_equal(std::string_view a, std::string_view b) {
  // The lengths must match first, because CRYPTO_memcmp reads a.size() bytes from both. Its
  // running time does not depend on where the contents differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The pointer refers into the vector, so adding or removing devices can invalidate it.
const RemoteDevice* find_device_by_token(const std::vector<RemoteDevice>& devices,
                                         std::string_view token) {
  for (const auto& d : devices)
    if (tokens_equal(d.token, token)) return &d;
  return nullptr;
}

RemoteDevice* find_device_by_token(std::vector<RemoteDevice>& devices, std::string_view token) {
  // The cast is valid because the vector was passed in as non-const.
  return const_cast<RemoteDevice*>(find_device_by_token(std::as_const(devices), token));
}

RemoteDevice* find_device_by_id(std::vector<RemoteDevice>& devices, std::string_view id) {
  for (auto& d : devices)
    if (d.id == id) return &d;
  return nullptr;
}

// 24 random bytes give 32 base64 characters. '+' and '/' are replaced so the token can travel in a
// query string, where parse_query would turn a '+' into a space.
std::string new_remote_token() {
  unsigned char b[24];
  random_bytes(b, sizeof b);
  std::string s = base64_encode(b, sizeof b);
  for (auto& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  // 24 is a multiple of 3, so there is no padding at this size; the line matters if the size
  // changes.
  s.erase(std::remove(s.begin(), s.end(), '='), s.end());
  return s;
}

}  // namespace zv::remote_viewer
