/*
 * Answers registry lookups from JSON files on disk, one file per hive, each an object of keys
 * whose members are objects of values. A lookup finds the directory, parses the hive's file
 * afresh, matches key and value names without regard to ASCII case, and encodes the stored value
 * as raw bytes. A missing file, bad JSON, an unknown name and an oversized value all give the same
 * nullopt.
 */
#include "zelvio/host/registry.h"

#include <cstdlib>
#include <filesystem>

#include "zelvio/core/ascii.h"
#include "zelvio/core/files.h"
#include "zelvio/core/json.h"
#include "zelvio/host/paths.h"

namespace zv::host {

namespace {

std::optional<std::filesystem::path> registry_dir() {
  if (const char* d = std::getenv("ZELVIO_REGISTRY_DIR"); d && *d) return std::filesystem::path(d);
  if (auto p = program_data_dir()) return *p / "registry";
  return std::nullopt;
}

// "0aFF" gives {10, 255}. An odd length or one bad digit refuses the whole text, while an empty
// text gives an empty vector, not nullopt.
std::optional<std::vector<std::uint8_t>> from_hex(const std::string& h) {
  if (h.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < h.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(h[i]), lo = nib(h[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// "Hi" becomes 48 00 69 00 00 00. The two closing zero bytes count towards the caller's max_bytes.
std::vector<std::uint8_t> utf16le_with_nul(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (unsigned char c : s) {  // the registry's text values of this system are ASCII
    out.push_back(c);
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> registry_read_value(Hive hive, const std::string& key,
                                                             const std::string& value,
                                                             std::size_t max_bytes) {
  auto dir = registry_dir();
  if (!dir) return std::nullopt;
  auto file =
      *dir / (hive == Hive::LocalMachine ? "HKEY_LOCAL_MACHINE.json" : "HKEY_CURRENT_USER.json");
  auto text = read_regular_file(file, 4 << 20);
  if (!text) return std::nullopt;
  auto j = parse_json(*text);
  if (!j || !j->is_object()) return std::nullopt;
  for (auto it = j->begin(); it != j->end(); ++it) {
    // A matching key without the wanted value does not end the search, so another key differing
    // only in case is still tried.
    if (!eq_ignore_ascii_case(it.key(), key) || !it->is_object()) continue;
    for (auto v = it->begin(); v != it->end(); ++v) {
      if (!eq_ignore_ascii_case(v.key(), value)) continue;
      std::optional<std::vector<std::uint8_t>> data;
      if (v->is_string())
        data = utf16le_with_nul(v->get<std::string>());
      else if (v->is_object() && v->contains("binary") && (*v)["binary"].is_string())
        data = from_hex((*v)["binary"].get<std::string>());
      if (!data || data->size() > max_bytes) return std::nullopt;
      return data;
    }
  }
  return std::nullopt;
}

}  // namespace zv::host
