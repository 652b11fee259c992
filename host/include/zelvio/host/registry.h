// The registry of the platform the application was designed for, kept as one JSON file per
// hive: <folder>/HKEY_LOCAL_MACHINE.json and HKEY_CURRENT_USER.json, the folder being
// $ZELVIO_REGISTRY_DIR, else "registry" under the program data folder. A file maps key paths
// (backslash-separated, matched ignoring ASCII case) to objects of values; a binary value is
// {"binary": "<hex>"}, a text value a JSON string (read as UTF-16LE with its terminator, as the
// platform gives it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::host {

enum class Hive { LocalMachine, CurrentUser };

// The value's data, or nothing when the hive, key or value is missing, unreadable, or longer
// than `max_bytes` (the caller's buffer).
std::optional<std::vector<std::uint8_t>> registry_read_value(Hive hive, const std::string& key,
                                                             const std::string& value,
                                                             std::size_t max_bytes);

}  // namespace zv::host
