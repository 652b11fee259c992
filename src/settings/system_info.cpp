/*
 * Gathers facts about the machine from /proc, os-release and system calls, and shapes them as JSON
 * records, a log line and a command answer. Parsing is kept apart from reading: the parse
 * functions take text, and VolumeList takes its mount points and measuring function, so they also
 * work on supplied data. For disk space, a folder is resolved, then matched to the longest mount
 * point that can be measured; a VolumeList remembers its measurements, so folders on one volume
 * share them.
 */
#include "zelvio/settings/system_info.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "zelvio/core/log.h"
#include "zelvio/core/text.h"
#include "zelvio/host/paths.h"
#include "zelvio/settings/commands.h"

namespace zv::settings {
namespace {

constexpr const char* kTarget = "zelvio_lib::system_info";
// 2^30 bytes, one GiB. The test against it is strict, so exactly this much free space is not yet
// low.
constexpr std::uint64_t kLowSpace = 1073741824;

// Gives an empty string both for a file that cannot be opened and for an empty one. Streaming to
// the end needs no size beforehand; /proc files report 0.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each line of a text, without its end.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    f(text.substr(0, nl));
    // A last line without a newline was passed on whole above. Empty lines inside the text reach
    // f, which parse_cpu_memory relies on, but a final newline adds none: "a\n\nb\n" gives "a", ""
    // and "b".
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The path's components without the empty one that a trailing "/" leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p.lexically_normal())
    if (!c.empty()) out.push_back(c);
  return out;
}

// Number of components of `mount` when it is a component-wise prefix of `path`.
std::optional<std::size_t> prefix_length(const std::vector<fs::path>& mount,
                                         const std::vector<fs::path>& path) {
  if (mount.empty() || mount.size() > path.size()) return std::nullopt;
  // Whole components are compared, so /srv/data does not claim /srv/database. The root is a
  // component of its own: "/" matches any absolute path with length 1.
  if (!std::equal(mount.begin(), mount.end(), path.begin())) return std::nullopt;
  return mount.size();
}

std::optional<Volume> statvfs_measure(const fs::path& mount_point) {
  struct statvfs st {};
  if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
  // Block counts are in f_frsize units; f_bsize stands in when that is 0. The counts are widened
  // to 64 bits before multiplying, so a large volume does not overflow a narrower type.
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return Volume{mount_point, std::uint64_t(st.f_blocks) * unit, std::uint64_t(st.f_bfree) * unit};
}

// os-release values, unquoted.
std::map<std::string, std::string> read_os_release() {
  std::string text = read_file("/etc/os-release");
  if (text.empty()) text = read_file("/usr/lib/os-release");
  std::map<std::string, std::string> out;
  for_each_line(text, [&](std::string_view line) {
    line = trim_ascii(line);
    auto eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) return;
    std::string_view v = line.substr(eq + 1);
    std::string value;
    // Quotes are removed only as a matching pair, so a lone quote is kept. Within double quotes a
    // backslash is dropped and the character after it taken literally; within single quotes it
    // stays.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      const bool escapes = v.front() == '"';
      v = v.substr(1, v.size() - 2);
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (escapes && v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i]);
      }
    } else {
      value = std::string(v);
    }
    out[std::string(line.substr(0, eq))] = value;
  });
  return out;
}

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> os_product_name() {
  auto rel = read_os_release();
  if (auto it = rel.find("PRETTY_NAME"); it != rel.end() && !it->second.empty()) return it->second;
  if (auto it = rel.find("NAME"); it != rel.end() && !it->second.empty()) return it->second;
  return std::nullopt;
}

std::optional<std::string> host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return non_empty(buf);
}

std::optional<std::string> kernel_release() {
  utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  return non_empty(u.release);
}

}  // namespace

// ---- volumes ------------------------------------------------------------------------------

VolumeList::VolumeList(std::vector<fs::path> mount_points, Measure measure)
    : mounts_(std::move(mount_points)), measure_(std::move(measure)) {}

VolumeList VolumeList::read() {
  return VolumeList(parse_mount_points(read_file("/proc/self/mounts")), statvfs_measure);
}

std::optional<Volume> VolumeList::holding(const fs::path& path) {
  const auto parts = components(path);
  // Candidates from the longest mount point down; on equal lengths the later entry first,
  // as a later mount at the same point covers the earlier one.
  std::vector<std::pair<std::size_t, std::size_t>> candidates;  // (length, index)
  for (std::size_t i = 0; i < mounts_.size(); ++i)
    if (auto len = prefix_length(components(mounts_[i]), parts)) candidates.emplace_back(*len, i);
  // Descending by length, then by index: for /srv/x with mounts "/", "/srv", "/srv" the order is
  // (2,2), (2,1), (1,0).
  std::sort(candidates.begin(), candidates.end(), std::greater<>());
  for (const auto& [len, i] : candidates) {
    auto it = measured_.find(i);
    // A failed measurement is stored too and not retried by later calls; the search then goes on
    // to the next candidate, down to a shorter mount point.
    if (it == measured_.end()) it = measured_.emplace(i, measure_(mounts_[i])).first;
    if (it->second) return it->second;
  }
  return std::nullopt;
}

std::vector<fs::path> parse_mount_points(std::string_view table) {
  std::vector<fs::path> out;
  for_each_line(table, [&](std::string_view line) {
    auto a = line.find(' ');
    if (a == std::string_view::npos) return;
    auto b = line.find(' ', a + 1);
    std::string_view field = line.substr(a + 1, b == std::string_view::npos ? b : b - a - 1);
    std::string decoded;
    for (std::size_t i = 0; i < field.size(); ++i) {
      if (field[i] == '\\' && i + 3 < field.size() &&
          field.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
        // Three octal digits form one byte: "\040" gives 0<<6 | 4<<3 | 0 = 32, a space. The table
        // escapes spaces this way because they separate its fields.
        decoded.push_back(
            char(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
        i += 3;
      } else {
        decoded.push_back(field[i]);
      }
    }
    if (!decoded.empty()) out.emplace_back(decoded);
  });
  return out;
}

// Resolving symbolic links matters because the data lives on the target's volume. A folder that
// does not exist yet cannot be resolved and keeps its given path, which can still match a mount
// point above it.
fs::path canonical_or_given(const fs::path& folder) {
  std::error_code ec;
  auto c = fs::canonical(folder, ec);
  return ec ? folder : c;
}

// The tightest volume decides: 5 GiB and 2 GiB free give 2 GiB. Folders with no measurable volume
// are skipped, and the result is empty when none has one.
std::optional<std::uint64_t> free_disk_space_for(const std::vector<fs::path>& folders,
                                                 VolumeList& volumes) {
  std::optional<std::uint64_t> smallest;
  for (const auto& f : folders) {
    auto v = volumes.holding(canonical_or_given(f));
    if (v && (!smallest || v->free_bytes < *smallest)) smallest = v->free_bytes;
  }
  return smallest;
}

std::optional<std::uint64_t> free_disk_space_for(const std::vector<fs::path>& folders) {
  auto volumes = VolumeList::read();
  return free_disk_space_for(folders, volumes);
}

double bytes_to_gib(std::uint64_t bytes) {
  // Rounded to one decimal: 8,200,000,000 bytes are about 7.637 GiB, scaled to 76.37, rounded to
  // 76, giving 7.6.
  return std::round(double(bytes) / double(1ULL << 30) * 10.0) / 10.0;
}

// ---- processor and memory -----------------------------------------------------------------

CpuMemory parse_cpu_memory(std::string_view cpuinfo, std::string_view meminfo,
                           unsigned logical_fallback) {
  CpuMemory out;
  unsigned logical = 0;
  bool first_named = false;
  std::string physical_id, core_id;
  std::set<std::pair<std::string, std::string>> cores;
  // Records the finished block's core. The set merges hardware threads sharing a core, so 8
  // processors on 4 cores count as 4; the package id is part of the key because core ids repeat
  // between packages.
  auto end_block = [&] {
    if (!core_id.empty()) cores.emplace(physical_id, core_id);
    physical_id.clear();
    core_id.clear();
  };
  for_each_line(cpuinfo, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (trim_ascii(line).empty()) end_block();
      return;
    }
    auto key = trim_ascii(line.substr(0, colon));
    auto value = trim_ascii(line.substr(colon + 1));
    if (key == "processor") {
      // Also closes the block when no blank line separates two processors; after a blank line the
      // ids are already empty and this adds nothing.
      end_block();
      ++logical;
    } else if (key == "model name" && logical <= 1 && !first_named) {
      out.cpu_name = std::string(value);
      first_named = true;
    } else if (key == "physical id") {
      physical_id = std::string(value);
    } else if (key == "core id") {
      core_id = std::string(value);
    }
  });
  end_block();
  if (out.cpu_name.empty()) out.cpu_name = "CPU inconnu";
  // Distinct cores come first; a table without core ids falls back to its number of processor
  // entries, and one without those to the caller's count.
  out.cpu_cores = !cores.empty() ? unsigned(cores.size()) : logical ? logical : logical_fallback;

  for_each_line(meminfo, [&](std::string_view line) {
    if (line.rfind("MemTotal:", 0) != 0) return;
    auto v = trim_ascii(line.substr(9));
    std::uint64_t kib = 0;
    std::size_t i = 0;
    // Stops at the space before the unit: "16384000 kB" gives 16384000 * 1024 = 16777216000 bytes.
    // Without digits the total is 0.
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) kib = kib * 10 + unsigned(v[i] - '0');
    out.total_ram_bytes = kib * 1024;
  });
  return out;
}

CpuMemory read_cpu_memory() {
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  unsigned fallback = online > 0 ? unsigned(online) : std::thread::hardware_concurrency();
  return parse_cpu_memory(read_file("/proc/cpuinfo"), read_file("/proc/meminfo"), fallback);
}

// ---- records ------------------------------------------------------------------------------

ordered_json SystemInfo::to_json() const {
  ordered_json j;
  j["cpuName"] = cpu_name;
  j["cpuCores"] = cpu_cores;
  j["totalRamGb"] = total_ram_gb;
  j["gpuName"] = opt_json<json>(gpu_name);
  j["gpuBackend"] = opt_json<json>(gpu_backend);
  j["gpuType"] = opt_json<json>(gpu_type);
  j["osName"] = opt_json<json>(os_name);
  j["hostName"] = opt_json<json>(host_name);
  j["catalogDiskFreeGb"] = opt_json<json>(catalog_disk_free_gb);
  j["catalogDiskTotalGb"] = opt_json<json>(catalog_disk_total_gb);
  return j;
}

ordered_json DiskSpaceStatus::to_json() const {
  ordered_json j;
  j["free"] = free ? json(*free) : json(nullptr);
  j["low"] = low;
  return j;
}

SystemInfo build_system_info(const CpuMemory& cpu, const std::optional<GpuTexts>& gpu,
                             const std::optional<fs::path>& catalog_root, VolumeList& volumes) {
  SystemInfo info;
  info.cpu_name = cpu.cpu_name;
  info.cpu_cores = cpu.cpu_cores;
  info.total_ram_gb = bytes_to_gib(cpu.total_ram_bytes);
  if (gpu) {
    info.gpu_name = gpu->name;
    info.gpu_backend = gpu->backend;
    info.gpu_type = gpu->type;
  }
  if (catalog_root) {
    // Both figures come from one measurement, so they are set together or both stay empty.
    if (auto v = volumes.holding(canonical_or_given(*catalog_root))) {
      info.catalog_disk_free_gb = bytes_to_gib(v->free_bytes);
      info.catalog_disk_total_gb = bytes_to_gib(v->total_bytes);
    }
  }
  info.os_name = os_product_name();
  info.host_name = host_name();
  return info;
}

DiskSpaceStatus disk_space_status_of(const std::vector<fs::path>& folders, VolumeList& volumes) {
  DiskSpaceStatus s;
  s.free = free_disk_space_for(folders, volumes);
  // Unknown free space gives low = false, so free has to be looked at to tell unknown from
  // sufficient.
  s.low = s.free && *s.free < kLowSpace;
  return s;
}

DiskSpaceStatus disk_space_status() {
  std::vector<fs::path> folders;
  for (auto dir : {host::app_data_dir(), host::app_local_data_dir(), host::profile_dir()})
    if (dir) folders.push_back(dir.value());
  auto volumes = VolumeList::read();
  return disk_space_status_of(folders, volumes);
}

std::string system_info_log_line(const CpuMemory& cpu, const std::optional<std::string>& os_name,
                                 const std::optional<std::string>& os_version) {
  // "{}" writes the shortest form: 16 rather than 16.0.
  return fmt::format("[System] CPU: {} ({} cœurs) | RAM installée: {} GB | OS: {} {}", cpu.cpu_name,
                     cpu.cpu_cores, bytes_to_gib(cpu.total_ram_bytes), os_name.value_or("?"),
                     os_version.value_or("?"));
}

void log_system_info() {
  auto cpu = read_cpu_memory();
  auto rel = read_os_release();
  std::optional<std::string> name, version;
  if (auto it = rel.find("NAME"); it != rel.end() && !it->second.empty()) name = it->second;
  // The release number, and the kernel's in parentheses as the build.
  auto it = rel.find("VERSION_ID");
  auto kernel = kernel_release();
  // Either part alone is enough, with "?" for the other: VERSION_ID 12 and kernel 6.1.0 give "12
  // (6.1.0)", no VERSION_ID gives "? (6.1.0)".
  if ((it != rel.end() && !it->second.empty()) || kernel)
    version = (it != rel.end() && !it->second.empty() ? it->second : std::string("?")) + " (" +
              kernel.value_or("?") + ")";
  ZV_INFO(kTarget, "{}", system_info_log_line(cpu, name, version));
}

// ---- commands -----------------------------------------------------------------------------

namespace {

Result<ordered_json> disk_space_status_cmd(cmd::Ctx&) { return disk_space_status().to_json(); }

}  // namespace

void register_system_info_commands(cmd::Registry& r) {
  r.add("disk_space_status", cmd::Mode::Sync, &disk_space_status_cmd);
}

}  // namespace zv::settings
