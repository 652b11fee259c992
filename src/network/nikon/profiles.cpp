#include <sys/stat.h>

#include <mutex>

#include "store.h"
#include "zelvio/core/files.h"
#include "zelvio/core/time.h"
#include "zelvio/core/uuid.h"
#include "zelvio/host/paths.h"

namespace zv::nikon {

namespace {

// Saves, touches and deletes each load, change and write the whole file.
std::mutex g_profiles_mutex;

std::string instant(SysTime t) { return format_rfc3339(t, SecondsFormat::AutoSi, true); }

Result<SysTime> read_instant(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return fail(missing_field(key));
  if (!it->is_string()) return fail(invalid_type(*it, "a string"));
  auto t = parse_rfc3339(it->get<std::string>());
  if (!t) return fail("premature end of input");  // the RFC 3339 reader's own words
  return *t;
}

Result<std::vector<NikonProfile>> load_unlocked(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return std::vector<NikonProfile>{};
  ZV_TRY(std::string text, read_regular_file(path, 16 << 20));
  if (text.empty()) return std::vector<NikonProfile>{};
  auto j = parse_json_strict(text);
  if (!j) return fail("nikon profiles.json: " + j.error());
  if (!j->is_object())
    return fail("nikon profiles.json: " + invalid_type(*j, "struct ProfilesFile"));
  std::vector<NikonProfile> out;
  FieldReader r(*j, "struct ProfilesFile");
  std::vector<json> items;
  r.req("profiles", items);
  if (!r.ok()) return fail("nikon profiles.json: " + r.error());
  for (const auto& item : items) {
    auto p = NikonProfile::from_json(item);
    if (!p) return fail("nikon profiles.json: " + p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

Status write_unlocked(const fs::path& path, const std::vector<NikonProfile>& profiles) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  ::chmod(path.parent_path().c_str(), 0700);
  ordered_json arr = ordered_json::array();
  for (const auto& p : profiles) arr.push_back(p.to_json());
  ordered_json file;
  file["profiles"] = std::move(arr);
  return write_file_atomically(path, dump_pretty(file), 0600);
}

}  // namespace

ordered_json NikonProfile::to_json() const {
  ordered_json j;
  j["id"] = id;
  j["cameraName"] = camera_name;
  j["cameraGuidHex"] = camera_guid_hex;
  j["lastAddr"] = last_addr;
  j["bonjourFullname"] = bonjour_fullname;
  j["createdAt"] = instant(created_at);
  j["lastUsedAt"] = instant(last_used_at);
  return j;
}

Result<NikonProfile> NikonProfile::from_json(const json& j) {
  if (!j.is_object()) return fail(invalid_type(j, "struct NikonProfile"));
  NikonProfile p;
  FieldReader r(j, "struct NikonProfile");
  r.req("id", p.id).req("cameraName", p.camera_name).req("cameraGuidHex", p.camera_guid_hex);
  r.req("lastAddr", p.last_addr).req("bonjourFullname", p.bonjour_fullname);
  if (!r.ok()) return fail(r.error());
  ZV_TRY(p.created_at, read_instant(j, "createdAt"));
  ZV_TRY(p.last_used_at, read_instant(j, "lastUsedAt"));
  return p;
}

Result<fs::path> nikon_profiles_path() {
  auto d = host::app_data_dir();
  if (!d) return fail("app_data_dir: " + d.error());
  return *d / "nikon" / "profiles.json";
}

Result<std::vector<NikonProfile>> load_nikon_profiles(const fs::path& path) {
  std::lock_guard l(g_profiles_mutex);
  return load_unlocked(path);
}

Status write_nikon_profiles(const fs::path& path, const std::vector<NikonProfile>& profiles) {
  std::lock_guard l(g_profiles_mutex);
  return write_unlocked(path, profiles);
}

Result<NikonProfile> save_nikon_profile(const fs::path& path, const std::string& camera_name,
                                        const Guid& camera_guid, const std::string& last_addr,
                                        const std::string& bonjour_fullname) {
  std::lock_guard l(g_profiles_mutex);
  const std::string hex = guid_hex(camera_guid);
  ZV_TRY(auto profiles, load_unlocked(path));
  auto now = wall_now();
  NikonProfile* found = nullptr;
  for (auto& p : profiles)
    if (p.camera_guid_hex == hex) {
      found = &p;
      break;
    }
  if (found) {
    found->camera_name = camera_name;
    found->last_addr = last_addr;
    found->bonjour_fullname = bonjour_fullname;
    found->last_used_at = now;
  } else {
    profiles.push_back({uuid_v4(), camera_name, hex, last_addr, bonjour_fullname, now, now});
    found = &profiles.back();
  }
  NikonProfile saved = *found;
  ZV_TRY_VOID(write_unlocked(path, profiles));
  return saved;
}

Status touch_nikon_profile(const fs::path& path, const std::string& id) {
  std::lock_guard l(g_profiles_mutex);
  ZV_TRY(auto profiles, load_unlocked(path));
  for (auto& p : profiles)
    if (p.id == id) {
      p.last_used_at = wall_now();
      return write_unlocked(path, profiles);
    }
  return {};
}

Result<bool> delete_nikon_profile(const fs::path& path, const std::string& id) {
  std::lock_guard l(g_profiles_mutex);
  ZV_TRY(auto profiles, load_unlocked(path));
  auto before = profiles.size();
  std::erase_if(profiles, [&](const NikonProfile& p) { return p.id == id; });
  if (profiles.size() == before) return false;
  ZV_TRY_VOID(write_unlocked(path, profiles));
  return true;
}

}  // namespace zv::nikon
