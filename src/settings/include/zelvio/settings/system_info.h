// System information and disk space: what the workstation is made of, the free space of the
// volumes that hold the user's data, and the line that describes the machine in each start's log.
// Everything is read afresh on each call; any thread may call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/core/json.h"

namespace zv::settings {

namespace fs = std::filesystem;

// One mounted volume: its size and its total free bytes (not the part left under a quota).
struct Volume {
  fs::path mount_point;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
};

// The mounted volumes, matched to folders by whole path components: "/home" holds "/home/x"
// and "/home" but never "/home2/x". Volumes are measured only when a folder falls on them, so
// that an unreachable network mount elsewhere cannot block the caller.
class VolumeList {
 public:
  // Measures one mount point; nothing when it cannot be read (the volume is then left out).
  using Measure = std::function<std::optional<Volume>(const fs::path& mount_point)>;

  // The mount table of this process (/proc/self/mounts), measured with statvfs.
  static VolumeList read();
  VolumeList(std::vector<fs::path> mount_points, Measure measure);

  // The volume holding `path` as written (no canonicalisation): the longest mount point that
  // is a component-wise prefix of it, the later one in the table on equal lengths, skipping
  // volumes that cannot be measured. Nothing when no listed volume holds it.
  std::optional<Volume> holding(const fs::path& path);

 private:
  std::vector<fs::path> mounts_;
  Measure measure_;
  std::map<std::size_t, std::optional<Volume>> measured_;
};

// The mount points of a mount table in /proc/mounts form, in its order, with the octal
// escapes (\040 for a blank) decoded.
std::vector<fs::path> parse_mount_points(std::string_view mount_table);

// The canonical form of a folder when it exists, else the path as given.
fs::path canonical_or_given(const fs::path& folder);

// The smallest free space, in bytes, among the volumes that hold the folders; a folder on no
// listed volume is ignored; nothing when no folder's volume is found.
std::optional<std::uint64_t> free_disk_space_for(const std::vector<fs::path>& folders);
std::optional<std::uint64_t> free_disk_space_for(const std::vector<fs::path>& folders,
                                                 VolumeList& volumes);

// Bytes in GiB with one decimal, rounded half away from zero.
double bytes_to_gib(std::uint64_t bytes);

struct CpuMemory {
  std::string cpu_name;    // "CPU inconnu" when none is reported
  unsigned cpu_cores = 0;  // physical cores, else logical processors
  std::uint64_t total_ram_bytes = 0;
};

// Reads /proc/cpuinfo and /proc/meminfo texts; `logical_fallback` is used when the texts name
// no processor at all.
CpuMemory parse_cpu_memory(std::string_view cpuinfo, std::string_view meminfo,
                           unsigned logical_fallback);
CpuMemory read_cpu_memory();

// The texts of the GPU processor in use.
struct GpuTexts {
  std::string name;
  std::string backend;  // "Vulkan", "Gl", "Empty", ...
  std::string type;     // "intégré", "dédié", "virtuel", "logiciel (CPU)", "autre"
};

struct SystemInfo {
  std::string cpu_name;
  unsigned cpu_cores = 0;
  double total_ram_gb = 0;
  std::optional<std::string> gpu_name;
  std::optional<std::string> gpu_backend;
  std::optional<std::string> gpu_type;
  std::optional<std::string> os_name;
  std::optional<std::string> host_name;
  std::optional<double> catalog_disk_free_gb;
  std::optional<double> catalog_disk_total_gb;

  ordered_json to_json() const;
};

// Assembles the record from what the command gathered under its locks; reads the volume of
// `catalog_root` and the operating system's names with no lock held.
SystemInfo build_system_info(const CpuMemory& cpu, const std::optional<GpuTexts>& gpu,
                             const std::optional<fs::path>& catalog_root, VolumeList& volumes);

struct DiskSpaceStatus {
  std::optional<std::uint64_t> free;
  bool low = false;  // free known and below 1 GiB

  ordered_json to_json() const;
};

// The free space of the user's application data, local data and home folders; never fails.
DiskSpaceStatus disk_space_status();
DiskSpaceStatus disk_space_status_of(const std::vector<fs::path>& folders, VolumeList& volumes);

// "[System] CPU: … (N cœurs) | RAM installée: 16 GB | OS: name version"; "?" for a missing name
// or version.
std::string system_info_log_line(const CpuMemory& cpu, const std::optional<std::string>& os_name,
                                 const std::optional<std::string>& os_version);

// Writes the system information to the log; never fails.
void log_system_info();

}  // namespace zv::settings
