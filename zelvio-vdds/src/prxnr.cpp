/*
 * Remembers practice numbers in a small JSON file, so that a push made without one can still name
 * the practice. Both ways in, recording and looking up, go through the same path and key functions
 * and read the whole map afresh, so no state is kept in memory between calls. Recording changes
 * one entry and writes the whole map back under a temporary name that is then renamed. Nothing
 * here reports an error: without a data folder or a readable file, recording or lookup falls back
 * to doing nothing or to "1".
 */
#include "prxnr.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform.h"
#include "text.h"

namespace zv::vdds {

std::optional<fs::path> prxnr_memory_path() {
  auto dir = app_local_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "vdds-prxnr.json";
}

std::map<std::string, std::string> load_prxnr_memory(const fs::path& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::ostringstream buf;
  buf << in.rdbuf();
  // With exceptions turned off, a syntax error yields a discarded value, which the next line
  // tests.
  const auto j = nlohmann::json::parse(buf.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  for (const auto& [k, v] : j.items()) {
    // One member that is not text voids the whole map, entries already copied included.
    if (!v.is_string()) return {};
    out[k] = v.get<std::string>();
  }
  return out;
}

std::string prxnr_memory_key(std::string_view pvs, std::string_view patid) {
  return unicode_lower(trim(pvs)) + "|" + trim(patid);
}

// The whole map, compact, keys in byte order; through a temporary name so that another
// bridge process never reads half a file.
static void write_prxnr_memory(const fs::path& path, const std::map<std::string, std::string>& m) {
  // Starting from an object makes an empty map dump as {} and not as null.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : m) j[k] = v;
  // The process number keeps two bridge processes off the same temporary file, and staying in the
  // same folder lets rename replace the target in one step.
  fs::path tmp = path;
  tmp += ".";
  tmp += std::to_string(::getpid());
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << j.dump();
    // Flushing here brings a write error to light before the rename, so a cut-off file never
    // replaces the good one.
    if (!out.flush()) {
      out.close();
      ::unlink(tmp.c_str());
      return;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

void remember_prxnr(std::string_view pvs, std::string_view patid,
                    const std::optional<std::string>& prxnr) {
  auto path = prxnr_memory_path();
  if (!path) return;
  if (trim(pvs).empty() || trim(patid).empty()) return;
  std::optional<std::string> value;
  if (prxnr) {
    std::string v = trim(*prxnr);
    // "1" is what prxnr_for_push answers without an entry, so it is not stored: " 12 " is kept as
    // "12", while "1", blank or none erases an earlier entry.
    if (!v.empty() && v != "1") value = std::move(v);
  }
  auto map = load_prxnr_memory(*path);
  const std::string key = prxnr_memory_key(pvs, patid);
  auto it = map.find(key);
  if (it != map.end()) {
    // An unchanged number leaves the file untouched.
    if (value && it->second == *value) return;
    if (value)
      it->second = *value;
    else
      map.erase(it);
  } else {
    if (!value) return;
    map[key] = *value;
  }
  write_prxnr_memory(*path, map);
}

std::string prxnr_for_push(std::string_view pvs, std::string_view patid,
                           const std::optional<std::string>& given) {
  // A given number wins even when it is "1"; a blank one counts as not given.
  if (given && !trim(*given).empty()) return trim(*given);
  if (auto path = prxnr_memory_path()) {
    auto map = load_prxnr_memory(*path);
    if (auto it = map.find(prxnr_memory_key(pvs, patid)); it != map.end()) return it->second;
  }
  return "1";
}

}  // namespace zv::vdds
