/*
 * Tests the disk space and system information code, mostly on made-up input. Mount points parsed
 * from a mount table form a volume list, which finds the volume holding a path by its longest
 * matching mount point and measures it through a callback. The low-space status and the system
 * record are built on that lookup. A few checks use the running machine instead, so they compare
 * against system calls or loose bounds.
 */
#include "zelvio/settings/system_info.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace zv::settings {
namespace {

// Volumes whose free bytes tell which mount point was chosen: index i has i+1 free bytes.
struct FakeVolumes {
  // Kept in mount order, since a later entry covers an earlier one at the same path.
  std::vector<fs::path> mounts;
  // Indexes into mounts whose measurement fails, as it would for a volume that does not answer.
  std::vector<std::size_t> unreadable;
  // Logs each measurement in call order, failed ones included, so that a test can see which
  // volumes were touched.
  std::vector<fs::path> measured;
  // The callback keeps a pointer to this object, which must therefore outlive the returned list.
  VolumeList list() {
    return VolumeList(mounts, [this](const fs::path& m) -> std::optional<Volume> {
      measured.push_back(m);
      for (std::size_t i = 0; i < mounts.size(); ++i) {
        if (mounts[i] != m) continue;
        if (std::find(unreadable.begin(), unreadable.end(), i) != unreadable.end())
          return std::nullopt;
      }
      // Entries at one mount point are one volume (the later mount covers the earlier).
      std::uint64_t idx = 0;
      // Runs to the end so that the last match wins: "/home" at indexes 1 and 5 gives index 5,
      // hence 6 free bytes.
      for (std::size_t i = 0; i < mounts.size(); ++i)
        if (mounts[i] == m) idx = i;
      return Volume{m, 1000, idx + 1};
    });
  }
};

TEST(VolumeList, MatchesWholeComponentsLongestFirst) {
  // "/home" appears twice on purpose, and "/srv/" has a trailing slash that must not stop it from
  // matching "/srv/www".
  FakeVolumes fv{{"/", "/home", "/home/user/data", "/mnt/a b", "/srv/", "/home"}, {}, {}};
  auto volumes = fv.list();
  struct Case {
    const char* path;
    std::optional<std::uint64_t> index;  // chosen mount, by its table index
  } cases[] = {
      {"/home2/x", 0},  // a text prefix is not a component prefix
      {"/home", 5},
      {"/home/", 5},
      {"/home/user/data2", 5},
      {"/home/user/data/x/y", 2},
      {"/home/user/./data/x", 2},
      {"/mnt/a b/c", 3},
      {"/mnt/a", 0},
      {"/srv/www", 4},  // a mount point written with a trailing "/"
      {"/srvx", 0},
      {"relative/home", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = volumes.holding(c.path);
    // Relative and empty paths have no volume, not even "/".
    if (!c.index) {
      EXPECT_FALSE(v) << c.path;
      continue;
    }
    ASSERT_TRUE(v) << c.path;
    EXPECT_EQ(v->free_bytes, *c.index + 1) << c.path << " -> " << v->mount_point;
  }
}

TEST(VolumeList, SkipsUnreadableVolumesAndMeasuresOnlyMatches) {
  // Index 3, "/home/user", is the best match but cannot be read, so the lookup has to fall back to
  // "/home".
  FakeVolumes fv{{"/", "/net/stale", "/home", "/home/user"}, {3}, {}};
  auto volumes = fv.list();
  auto v = volumes.holding("/home/user/photos");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->mount_point, "/home");
  // The stale mount elsewhere is never touched; a second lookup reuses the measures.
  (void)volumes.holding("/home/user/other");
  // Two entries for two lookups mean that the failed measure of "/home/user" is remembered too.
  // "/" is missing because "/home" had already answered.
  EXPECT_EQ(fv.measured, (std::vector<fs::path>{"/home/user", "/home"}));
}

TEST(VolumeList, ParsesMountTableWithEscapes) {
  const char* table =
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "proc /proc proc rw 0 0\n"
      "server:/x /mnt/a\\040b\\134c nfs rw 0 0\n"
      "\n"
      "tmpfs /tmp\\011t tmpfs rw 0 0";
  // The table writes special characters as octal escapes: 040 is a space, 134 a backslash and 011
  // a tab. The blank line is skipped, and the last entry counts although no newline follows it.
  EXPECT_EQ(parse_mount_points(table),
            (std::vector<fs::path>{"/", "/proc", "/mnt/a b\\c", "/tmp\tt"}));
}

TEST(FreeDiskSpace, TemporaryFolderMatchesStatvfs) {
  char tmpl[] = "/tmp/zv-disk-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path dir = tmpl;
  struct statvfs before {};
  ASSERT_EQ(::statvfs(tmpl, &before), 0);
  // A folder that does not exist yet still belongs to the volume of its path, and the relative
  // path is passed over without spoiling the answer.
  auto free = free_disk_space_for({dir, dir / "not-yet-created", "relative/elsewhere"});
  struct statvfs after {};
  ASSERT_EQ(::statvfs(tmpl, &after), 0);
  fs::remove_all(dir);
  ASSERT_TRUE(free);
  // Total free blocks (not the part available to us), read in between the two measures.
  const auto lo = std::min(before.f_bfree, after.f_bfree) * before.f_frsize;
  const auto hi = std::max(before.f_bfree, after.f_bfree) * before.f_frsize;
  // The 64 MiB margin on both sides allows for other processes writing or deleting between the
  // measurements.
  EXPECT_GE(*free, lo - 64 * 1024 * 1024);
  EXPECT_LE(*free, hi + 64 * 1024 * 1024);

  EXPECT_FALSE(free_disk_space_for({"relative/only"}));
  EXPECT_FALSE(free_disk_space_for({}));
}

TEST(DiskSpaceStatus, SmallestVolumeAndLowFlag) {
  const std::uint64_t gib = 1ULL << 30;
  // Only "/cache" is nearly full: 900 MiB is 943718400 bytes, below the limit of 1 GiB
  // (1073741824). The other volumes report 50 GiB.
  auto measure = [gib](const fs::path& m) -> std::optional<Volume> {
    if (m == "/cache") return Volume{m, 100 * gib, 900ULL * 1024 * 1024};
    return Volume{m, 100 * gib, 50 * gib};
  };
  VolumeList volumes({"/", "/cache", "/home"}, measure);
  // "/data/app" falls to "/" with 50 GiB free, but the fullest volume decides, so the result is
  // the figure for "/cache".
  auto s = disk_space_status_of({"/data/app", "/cache/app", "/home/u"}, volumes);
  EXPECT_EQ(s.free, std::optional<std::uint64_t>(943718400));
  EXPECT_TRUE(s.low);
  EXPECT_EQ(s.to_json().dump(), R"({"free":943718400,"low":true})");

  VolumeList big({"/home"}, measure);
  auto fine = disk_space_status_of({"/home/u"}, big);
  EXPECT_EQ(fine.free, std::optional<std::uint64_t>(50 * gib));
  EXPECT_FALSE(fine.low);

  VolumeList none({"/home"}, measure);
  // With no volume found, the free space is unknown and written as null; unknown must not raise
  // the low flag.
  auto unknown = disk_space_status_of({"/data/app", "relative"}, none);
  EXPECT_EQ(unknown.to_json().dump(), R"({"free":null,"low":false})");

  // Exactly 1 GiB is not low.
  VolumeList edge({"/"}, [gib](const fs::path& m) {
    return std::optional<Volume>(Volume{m, gib, gib});
  });
  EXPECT_FALSE(disk_space_status_of({"/x"}, edge).low);
}

TEST(SystemInfo, MemoryInGibAndLogLine) {
  EXPECT_EQ(bytes_to_gib(17179869184ULL), 16.0);
  // 17000000000 / 1073741824 is about 15.83, which rounds to 15.8.
  EXPECT_EQ(bytes_to_gib(17000000000ULL), 15.8);
  EXPECT_EQ(bytes_to_gib(0), 0.0);
  // 1.25 GiB rounds half away from zero to 1.3 (1.25 is exact in binary).
  EXPECT_EQ(bytes_to_gib((1ULL << 30) + (1ULL << 28)), 1.3);

  CpuMemory cpu{"Test CPU", 8, 17179869184ULL};
  // A whole number of GiB is printed without a decimal, as 16 and not 16.0.
  EXPECT_EQ(system_info_log_line(cpu, "Debian GNU/Linux", "12 (6.1.0-18-amd64)"),
            "[System] CPU: Test CPU (8 cœurs) | RAM installée: 16 GB | OS: Debian GNU/Linux 12 "
            "(6.1.0-18-amd64)");
  cpu.total_ram_bytes = 17000000000ULL;
  // Name and version are replaced separately, which is why two question marks appear.
  EXPECT_EQ(system_info_log_line(cpu, std::nullopt, std::nullopt),
            "[System] CPU: Test CPU (8 cœurs) | RAM installée: 15.8 GB | OS: ? ?");
}

TEST(SystemInfo, ProcessorCoresAndMemoryFromProc) {
  // Two physical cores with two threads each: 4 logical processors.
  std::string x86;
  // Taking the core id modulo 2 gives processors 0 and 2 one core and 1 and 3 the other, so
  // counting distinct cores yields 2.
  for (int p = 0; p < 4; ++p)
    x86 += "processor\t: " + std::to_string(p) + "\nmodel name\t:   Brand CPU @ 3.0GHz  \n" +
           "physical id\t: 0\ncore id\t\t: " + std::to_string(p % 2) + "\n\n";
  // The memory figure is in units of 1024 bytes: 16777216 x 1024 = 17179869184. The 99 is a
  // fallback core count that must not be used here.
  auto a = parse_cpu_memory(x86, "MemTotal:       16777216 kB\nMemFree: 1 kB\n", 99);
  EXPECT_EQ(a.cpu_name, "Brand CPU @ 3.0GHz");
  EXPECT_EQ(a.cpu_cores, 2u);
  EXPECT_EQ(a.total_ram_bytes, 17179869184ULL);

  // No brand text and no core ids: "CPU inconnu" and the logical count.
  auto b =
      parse_cpu_memory("processor : 0\nBogoMIPS : 50\n\nprocessor : 1\nmodel name :   \n", "", 99);
  // The second processor does have a model name line, but it holds only spaces and counts as
  // missing.
  EXPECT_EQ(b.cpu_name, "CPU inconnu");
  EXPECT_EQ(b.cpu_cores, 2u);
  EXPECT_EQ(b.total_ram_bytes, 0u);

  // With no processor entries at all, the core count comes from the last argument.
  auto c = parse_cpu_memory("", "", 6);
  EXPECT_EQ(c.cpu_cores, 6u);

  // Reads the running machine, so only lower bounds can be checked.
  auto real = read_cpu_memory();
  EXPECT_GE(real.cpu_cores, 1u);
  EXPECT_GT(real.total_ram_bytes, 0u);
}

TEST(SystemInfo, RecordWithoutGpuOrCatalogue) {
  VolumeList volumes({"/"}, [](const fs::path& m) {
    return std::optional<Volume>(Volume{m, 500ULL << 30, 123ULL << 29});
  });
  CpuMemory cpu{"X", 4, 8ULL << 30};
  auto j = build_system_info(cpu, std::nullopt, std::nullopt, volumes).to_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Compares the keys in the order they are written, so moving a field in the record fails this
  // test.
  EXPECT_EQ(keys, (std::vector<std::string>{"cpuName", "cpuCores", "totalRamGb", "gpuName",
                                            "gpuBackend", "gpuType", "osName", "hostName",
                                            "catalogDiskFreeGb", "catalogDiskTotalGb"}));
  EXPECT_EQ(j["totalRamGb"], 8.0);
  for (const char* k :
       {"gpuName", "gpuBackend", "gpuType", "catalogDiskFreeGb", "catalogDiskTotalGb"})
    EXPECT_TRUE(j[k].is_null()) << k;
  // Zero-filled and passed one byte short, so the name stays terminated even if it is cut off.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(j["hostName"], host);

  auto with = build_system_info(cpu, GpuTexts{"llvmpipe", "Vulkan", "logiciel (CPU)"},
                                fs::path("/srv/catalogue"), volumes)
                  .to_json();
  EXPECT_EQ(with["gpuType"], "logiciel (CPU)");
  EXPECT_EQ(with["catalogDiskTotalGb"], 500.0);
  // 123 x 2^29 bytes is half of 123 GiB, hence 61.5.
  EXPECT_EQ(with["catalogDiskFreeGb"], 61.5);

  VolumeList home_only({"/home"}, [](const fs::path& m) {
    return std::optional<Volume>(Volume{m, 1, 1});
  });
  auto elsewhere =
      build_system_info(cpu, std::nullopt, fs::path("/home2/catalogue"), home_only).to_json();
  // "/home2" lies outside the only volume, "/home", so the catalogue figures stay null although a
  // catalogue folder was given.
  EXPECT_TRUE(elsewhere["catalogDiskFreeGb"].is_null());
}

}  // namespace
}  // namespace zv::settings
