/*
 * Finds out how many processors and how much memory the process can use now.
 */
#include "zelvio/core/machine.h"

#include <sched.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace zv {

unsigned processors_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts first: a process pinned to 2 of 16 processors gets 2. The fallback
  // reports at least 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return unsigned(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

std::optional<std::uint64_t> parse_memory_available(std::string_view meminfo) {
  constexpr std::string_view key = "MemAvailable:";
  for (std::size_t at = 0; at < meminfo.size();) {
    std::size_t end = meminfo.find('\n', at);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(at, end - at);
    at = end + 1;
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t kib = 0;
    std::size_t digits = 0;
    for (; digits < line.size() && line[digits] >= '0' && line[digits] <= '9'; ++digits) {
      // Stops before kib * 10 + 9 could exceed UINT64_MAX / 1024, so neither this step nor the
      // final multiplication overflows.
      if (kib > (UINT64_MAX / 1024 - 9) / 10) return std::nullopt;
      kib = kib * 10 + std::uint64_t(line[digits] - '0');
    }
    // The unit must end the line exactly; "2048 kB" then gives 2097152 bytes.
    if (digits == 0 || line.substr(digits) != " kB") return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> memory_available() {
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return parse_memory_available(text.str());
}

}  // namespace zv
