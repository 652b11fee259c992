// The registry of devices paired for the tablet side: entries in file order, mirrored after every
// change in remote_devices.json. Tokens are kept in clear there (a phone's pairing sends its
// entry's token again), so the file is private to its user (0600).
//
// No operation takes a lock: callers hold the tablet state's lock for writing, or run at setup.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/time.h"

namespace zv::remote_viewer {

namespace fs = std::filesystem;

struct RemoteDevice {
  std::string id;  // registry identifier (UUID v4)
  std::string token;
  std::string status;  // "pending" or "active"
  std::string created_at;
  std::optional<std::string> last_seen;
  std::optional<std::string> device_id;  // the device's own identifier
  std::optional<std::string> device_name;
  std::optional<std::string> model;
  std::optional<std::string> os;
  std::vector<std::string> features;
  std::optional<std::string> label;

  ordered_json to_json() const;
  static Result<RemoteDevice> from_json(const json& j);
};

inline constexpr std::int64_t kPairingWindowSeconds = 600;

// The file's text (two-space indented, "[]" when empty) and its strict reading.
std::string remote_devices_text(const std::vector<RemoteDevice>& devices);
Result<std::vector<RemoteDevice>> parse_remote_devices(std::string_view text);

// The entries of the file; empty when it is missing, unreadable or invalid. Logs nothing.
std::vector<RemoteDevice> load_remote_devices(const fs::path& path);
// Replaces the file through a temporary file and a rename (mode 0600); failures are logged.
void save_remote_devices(const std::vector<RemoteDevice>& devices, const fs::path& path);
// Removes pending entries older than the pairing window or with an unparsable createdAt; the
// number removed.
std::size_t purge_expired_pairings(std::vector<RemoteDevice>& devices, SysTime now);
// Whether purge_expired_pairings would remove anything.
bool any_expired_pairing(const std::vector<RemoteDevice>& devices, SysTime now);
void drop_pending_pairings(std::vector<RemoteDevice>& devices);
void remove_remote_device(std::vector<RemoteDevice>& devices, const std::string& id);

// Byte-for-byte equality that takes the same time whatever the first difference.
bool tokens_equal(std::string_view a, std::string_view b);
// The first entry with that token / that id, or null.
RemoteDevice* find_device_by_token(std::vector<RemoteDevice>& devices, std::string_view token);
const RemoteDevice* find_device_by_token(const std::vector<RemoteDevice>& devices,
                                         std::string_view token);
RemoteDevice* find_device_by_id(std::vector<RemoteDevice>& devices, std::string_view id);

// 24 random bytes in URL-safe base64 without padding: 32 characters.
std::string new_remote_token();

}  // namespace zv::remote_viewer
