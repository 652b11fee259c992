/*
 * Keeps camera profiles in a key-value store and offers the commands that list, read, create,
 * change and delete them. Each command that needs the store loads it anew through open_store, so
 * no profile state stays in memory between calls, and a change lasts only once save has succeeded.
 * Create and update share one path: read_fields checks the input before the store is opened, then
 * store_fields copies it into the record and saves. Records pass through to_json and from_json,
 * which check structure and types, while the validate functions check what the user typed.
 */
#include "zelvio/network/ccapi_discovery/profiles.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "zelvio/cmd/command.h"
#include "zelvio/core/time.h"
#include "zelvio/core/utf8.h"
#include "zelvio/core/uuid.h"
#include "zelvio/host/kvstore.h"
#include "zelvio/host/paths.h"

namespace zv::ccapi_discovery {

namespace {

// Absent and null both mean "no value"; any other type that is not a string raises `bad`. The flag
// is never cleared here, so a caller can read several keys and test it once at the end.
std::optional<std::string> opt_text(const json& j, const char* key, bool& bad) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// On failure `out` keeps its former value, and null is refused like any other type that is not a
// string.
bool req_text(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The code points of a UTF-8 text; an invalid byte counts as one.
std::vector<char32_t> code_points(const std::string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Lead c = decode_utf8_lead(s, i, Utf8Reading::lead_only);
    out.push_back(c.code_point);
    i += c.size;
  }
  return out;
}

// Whole seconds in UTC with fixed-width fields, so comparing two of these texts as strings also
// compares them in time. list_ccapi_profiles sorts on that; another format or a local offset would
// break its order.
std::string now_rfc3339_utc() {
  const auto t = std::chrono::system_clock::to_time_t(wall_now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so a tm_mon of 2 prints as "03".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<host::KvStore> open_store() {
  ZV_TRY(auto dir, host::app_data_dir());
  return host::KvStore::load(dir / ".profiles.dat");
}

// The entry is filed under the id inside the record. set alone changes the loaded store; the
// result of save decides whether the command succeeds.
Status save_ccapi_profile(host::KvStore& store, const CCAPIProfile& p) {
  store.set(p.id, sorted_json(p.to_json()));
  return store.save();
}

// Stops at the first broken rule, in the order name, address, port, version. `with_name` is false
// for the connection test, which has no name to check.
Status validate_all(const std::string& name, const std::string& ip, std::uint16_t port,
                    const std::string& version, bool with_name) {
  if (with_name) ZV_TRY_VOID(validate_profile_name(name));
  ZV_TRY_VOID(validate_ipv4_text(ip));
  // The type already excludes values above 65535, so 0 is the only one left to refuse.
  if (port == 0) return fail("Port must be 1-65535");
  return validate_ccapi_api_version(version);
}

// The stored profile under `id`, or "Profile not found" / "Invalid profile data".
Result<CCAPIProfile> stored(host::KvStore& store, const std::string& id) {
  auto v = store.get(id);
  if (!v) return fail("Profile not found");
  auto p = CCAPIProfile::from_json(*v);
  if (!p) return fail("Invalid profile data");
  return p;
}

// Entries that from_json refuses are left out without an error, so one damaged record does not
// hide the others.
Result<ordered_json> list_ccapi_profiles(cmd::Ctx&) {
  ZV_TRY(auto store, open_store());
  std::vector<CCAPIProfile> all;
  for (const auto& k : store.keys())
    if (auto p = CCAPIProfile::from_json(*store.get(k))) all.push_back(std::move(p).value());
  // Used profiles come first, the latest use on top; those never used follow, the newest first.
  // The stable sort leaves equal entries in the order of the store's keys.
  std::stable_sort(all.begin(), all.end(), [](const CCAPIProfile& a, const CCAPIProfile& b) {
    if (a.last_used_at && b.last_used_at) return *a.last_used_at > *b.last_used_at;
    // Exactly one of the two has been used at this point, and a goes first if it is that one.
    if (a.last_used_at || b.last_used_at) return bool(a.last_used_at);
    return a.created_at > b.created_at;
  });
  ordered_json out = ordered_json::array();
  for (const auto& p : all) out.push_back(p.to_json());
  return out;
}

// Answers null both for an unknown id and for a record that cannot be read, whereas the update
// commands report these two cases as different errors through stored().
Result<ordered_json> get_ccapi_profile(cmd::Ctx& c) {
  auto id = c.req<std::string>("id");
  ZV_TRY(auto store, open_store());
  auto v = store.get(id);
  if (!v) return ordered_json(nullptr);
  auto p = CCAPIProfile::from_json(*v);
  return p ? p->to_json() : ordered_json(nullptr);
}

// The user's fields of a profile, as create and update take them, checked.
struct ProfileFields {
  std::string name;
  std::optional<std::string> description;
  std::string ip;
  std::uint16_t port;
  std::string api_version;
};

Result<ProfileFields> read_fields(cmd::Ctx& c) {
  ProfileFields f{c.req<std::string>("name"), c.opt<std::string>("description"),
                  c.req<std::string>("ip"), c.req<std::uint16_t>("port"),
                  c.req<std::string>("apiVersion")};
  // The checks run before any caller opens the store, so refused input leaves it untouched.
  ZV_TRY_VOID(validate_all(f.name, f.ip, f.port, f.api_version, true));
  return f;
}

// Writes the profile with the user's fields and answers it.
Result<ordered_json> store_fields(host::KvStore& store, CCAPIProfile p, ProfileFields f) {
  p.name = std::move(f.name);
  p.description = std::move(f.description);
  p.ip = std::move(f.ip);
  p.port = f.port;
  p.api_version = std::move(f.api_version);
  ZV_TRY_VOID(save_ccapi_profile(store, p));
  return p.to_json();
}

Result<ordered_json> create_ccapi_profile(cmd::Ctx& c) {
  ZV_TRY(auto fields, read_fields(c));
  const auto now = now_rfc3339_utc();
  CCAPIProfile p;
  p.id = uuid_v4();
  // Both times come from a single clock reading, so a new profile has equal creation and update
  // times.
  p.created_at = p.updated_at = now;
  ZV_TRY(auto store, open_store());
  return store_fields(store, std::move(p), std::move(fields));
}

Result<ordered_json> update_ccapi_profile(cmd::Ctx& c) {
  auto id = c.req<std::string>("id");
  ZV_TRY(auto fields, read_fields(c));
  ZV_TRY(auto store, open_store());
  // A missing or unreadable profile ends the command here, so an update never creates an entry.
  ZV_TRY(auto p, stored(store, id));
  p.updated_at = now_rfc3339_utc();
  return store_fields(store, std::move(p), std::move(fields));
}

Result<json> update_ccapi_profile_device_info(cmd::Ctx& c) {
  auto id = c.req<std::string>("id");
  auto model = c.req<std::string>("deviceModel");
  auto serial = c.req<std::string>("deviceSerial");
  ZV_TRY(auto store, open_store());
  ZV_TRY(auto p, stored(store, id));
  p.device_model = model;
  p.device_serial = serial;
  p.updated_at = now_rfc3339_utc();
  ZV_TRY_VOID(save_ccapi_profile(store, p));
  return json(nullptr);
}

// Moves the profile towards the top of the list, which is ordered by last_used_at; updated_at
// changes as well.
Result<json> update_ccapi_profile_last_used(cmd::Ctx& c) {
  auto id = c.req<std::string>("id");
  ZV_TRY(auto store, open_store());
  ZV_TRY(auto p, stored(store, id));
  p.last_used_at = now_rfc3339_utc();
  p.updated_at = now_rfc3339_utc();
  ZV_TRY_VOID(save_ccapi_profile(store, p));
  return json(nullptr);
}

Result<json> delete_ccapi_profile(cmd::Ctx& c) {
  auto id = c.req<std::string>("id");
  ZV_TRY(auto store, open_store());
  // No lookup comes first, so this command has no "Profile not found" answer, and the store is
  // saved in either case.
  store.erase(id);
  ZV_TRY_VOID(store.save());
  return json(nullptr);
}

// Opens no connection: it checks the three values and answers a fixed text that leaves the real
// test to the page.
Result<ordered_json> test_ccapi_connection(cmd::Ctx& c) {
  auto ip = c.req<std::string>("ip");
  auto port = c.req<std::uint16_t>("port");
  auto version = c.req<std::string>("apiVersion");
  // The empty name is only a filler, ignored because `with_name` is false.
  ZV_TRY_VOID(validate_all("", ip, port, version, false));
  ordered_json j;
  j["status"] = "test_mode";
  j["message"] = "Connection test should be performed in JavaScript with proxyFetch";
  return j;
}

}  // namespace

ordered_json CCAPIProfile::to_json() const {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
  };
  ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["description"] = opt(description);
  j["ip"] = ip;
  j["port"] = port;
  j["api_version"] = api_version;
  j["device_model"] = opt(device_model);
  j["device_serial"] = opt(device_serial);
  j["last_used_at"] = opt(last_used_at);
  j["created_at"] = created_at;
  j["updated_at"] = updated_at;
  return j;
}

// Checks presence and type, not content: an "ip" of "i" or a port of 0 is accepted here, though
// validate_all would refuse both.
Result<CCAPIProfile> CCAPIProfile::from_json(const json& j) {
  if (!j.is_object()) return fail("not an object");
  CCAPIProfile p;
  if (!req_text(j, "id", p.id) || !req_text(j, "name", p.name) || !req_text(j, "ip", p.ip) ||
      !req_text(j, "api_version", p.api_version) || !req_text(j, "created_at", p.created_at) ||
      !req_text(j, "updated_at", p.updated_at))
    return fail("missing field");
  auto port = j.find("port");
  // The range is tested on 64 bits before narrowing. Cast directly, 70000 would wrap to 4464 and
  // pass for a real port. A fractional number such as 80.0 is refused as well.
  if (port == j.end() || !port->is_number_integer() || port->get<std::int64_t>() < 0 ||
      port->get<std::int64_t>() > 65535)
    return fail("invalid port");
  p.port = std::uint16_t(port->get<std::int64_t>());
  bool bad = false;
  p.description = opt_text(j, "description", bad);
  p.device_model = opt_text(j, "device_model", bad);
  p.device_serial = opt_text(j, "device_serial", bad);
  p.last_used_at = opt_text(j, "last_used_at", bad);
  if (bad) return fail("invalid optional field");
  return p;
}

Status validate_profile_name(const std::string& name) {
  auto cps = code_points(name);
  // Finds the name without its outer white space, counted in code points: "  ab " gives first = 2
  // and last = 4, so a length of 2. If all is blank, first is the end and last the beginning,
  // hence the >= test, which also covers an empty name.
  auto first = std::find_if_not(cps.begin(), cps.end(), is_unicode_white_space);
  auto last = std::find_if_not(cps.rbegin(), cps.rend(), is_unicode_white_space).base();
  if (first >= last) return fail("Profile name cannot be empty");
  if (last - first > 50) return fail("Profile name too long (max 50 characters)");
  return {};
}

Status validate_ipv4_text(const std::string& ip) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  for (;;) {
    auto dot = ip.find('.', i);
    // Empty parts are kept, so "1.2.3." has four parts and fails on the last one, while an empty
    // text has one part and fails on the count.
    parts.push_back(ip.substr(i, dot == std::string::npos ? std::string::npos : dot - i));
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  if (parts.size() != 4) return fail("IP must have 4 octets");
  for (const auto& part : parts) {
    // One leading plus sign is allowed, and leading zeros are read as decimal: "010" is 10.
    std::string digits = !part.empty() && part[0] == '+' ? part.substr(1) : part;
    bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                             [](char ch) { return ch >= '0' && ch <= '9'; });
    if (ok) {
      unsigned v = 0;
      for (char ch : digits) {
        v = v * 10 + unsigned(ch - '0');
        // Leaving at the first value above 255 also keeps a long run of digits from overflowing
        // `v`: "256" goes 2, 25, 256 and stops.
        if (v > 255) {
          ok = false;
          break;
        }
      }
    }
    if (!ok) return fail("Invalid IP octet: " + part);
  }
  return {};
}

Status validate_ccapi_api_version(const std::string& v) {
  // The match is exact, so "VER100" is refused.
  if (v == "ver100" || v == "ver110" || v == "ver120" || v == "ver130") return {};
  return fail("Invalid API version. Must be ver100, ver110, ver120, or ver130");
}

void register_profile_commands(cmd::Registry& r) {
  r.add("list_ccapi_profiles", cmd::Mode::Sync, &list_ccapi_profiles);
  r.add("get_ccapi_profile", cmd::Mode::Sync, &get_ccapi_profile);
  r.add("create_ccapi_profile", cmd::Mode::Sync, &create_ccapi_profile);
  r.add("update_ccapi_profile", cmd::Mode::Sync, &update_ccapi_profile);
  r.add("update_ccapi_profile_device_info", cmd::Mode::Sync, &update_ccapi_profile_device_info);
  r.add("update_ccapi_profile_last_used", cmd::Mode::Sync, &update_ccapi_profile_last_used);
  r.add("delete_ccapi_profile", cmd::Mode::Sync, &delete_ccapi_profile);
  r.add("test_ccapi_connection", cmd::Mode::Sync, &test_ccapi_connection);
}

}  // namespace zv::ccapi_discovery
