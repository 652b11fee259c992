/*
 * Checks the parser of the kernel's memory text against fixed samples, and the running machine's
 * own figures against lower bounds.
 */
#include "zelvio/core/machine.h"

#include <gtest/gtest.h>

namespace {

TEST(MemoryAvailable, ReadsTheKilobytesOfItsOwnLineOnly) {
  // 1048576 kB times 1024 gives 1073741824 bytes, which is 1 << 30. A stated 0 is a value,
  // distinct from the nullopt of an absent or unreadable line.
  const struct {
    const char* text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"MemTotal:       24000000 kB\nMemFree:  1000 kB\nMemAvailable:    1048576 kB\n",
       std::uint64_t(1) << 30},
      {"MemAvailable:0 kB", 0},
      {"MemTotal:       24000000 kB\nMemFree:  1000 kB\n", std::nullopt},  // kernels before 3.14
      {"XMemAvailable: 5 kB\n", std::nullopt},
      {"MemAvailable:   kB\n", std::nullopt},
      {"MemAvailable:   12 MB\n", std::nullopt},
      {"MemAvailable:   99999999999999999999 kB\n", std::nullopt},  // no wrap-around
  };
  for (const auto& c : cases) EXPECT_EQ(zv::parse_memory_available(c.text), c.bytes) << c.text;
}

TEST(MemoryAvailable, TheMachineHasSomeAndAtLeastOneProcessor) {
  EXPECT_GE(zv::processors_available(), 1u);
  const auto bytes = zv::memory_available();
  ASSERT_TRUE(bytes);
  EXPECT_GT(*bytes, 0u);
}

}  // namespace
