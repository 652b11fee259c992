#include "zelvio/identity/identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "zelvio/core/log_capture.h"

namespace zv::identity {
namespace {

using Bytes = std::string;

// One SMBIOS structure: header, formatted area of `len` bytes in all, then its strings.
Bytes structure(std::uint8_t type, std::uint8_t len, Bytes strings = std::string(2, '\0'),
                std::initializer_list<int> uuid = {}) {
  Bytes s(len, '\x11');
  s[0] = static_cast<char>(type);
  s[1] = static_cast<char>(len);
  int i = 8;
  for (int b : uuid) s[i++] = static_cast<char>(b);
  return s + strings;
}

Bytes raw(Bytes structures) { return Bytes(8, '\0') + structures; }

const std::initializer_list<int> kUuid = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0xA0, 0xB0,
                                          0xC0, 0xD0, 0xE0, 0xF0, 0xAB, 0xCD, 0xEF, 0x1A};
const std::string kUuidText = "0D0C0B0A-0F0E-B0A0-C0D0-E0F0ABCDEF1A";

TEST(SmbiosSystemUuid, WalksTheStructuresToTheFirstLongEnoughSystemEntry) {
  const Bytes bios = structure(0, 24,
                               Bytes("Vendor\0"
                                     "1.0\0\0",
                                     12));
  struct Case {
    const char* what;
    Bytes table;
    std::string expected;
  } cases[] = {
      {"after a structure with strings", raw(bios + structure(1, 27, Bytes(2, '\0'), kUuid)),
       kUuidText},
      {"all-zero uuid",
       raw(structure(1, 25, Bytes(2, '\0'), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})),
       "00000000-0000-0000-0000-000000000000"},
      {"a short type 1 is skipped", raw(structure(1, 24) + structure(1, 27, Bytes(2, '\0'), kUuid)),
       kUuidText},
      {"header only", Bytes(8, '\0'), "Buffer SMBIOS trop court"},
      {"11 bytes", Bytes(11, '\0'), "Structure SMBIOS Type 1 introuvable"},
      {"length below 4 ends the walk",
       raw(structure(0, 3) + structure(1, 27, Bytes(2, '\0'), kUuid)),
       "Structure SMBIOS Type 1 introuvable"},
      {"structure runs past the end", raw(structure(1, 27, Bytes(2, '\0'), kUuid).substr(0, 20)),
       "Structure SMBIOS Type 1 introuvable"},
      {"string set without its double zero",
       raw(structure(0, 24, Bytes("Vendor", 6)) + structure(1, 27, Bytes(2, '\0'), kUuid))
           .substr(0, 8 + 24 + 6),
       "Structure SMBIOS Type 1 introuvable"},
  };
  for (const auto& c : cases) {
    auto r = smbios_system_uuid(c.table);
    EXPECT_EQ(r ? *r : r.error(), c.expected) << c.what;
  }
}

struct ScratchDir {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zv-identity-" + std::to_string(::getpid()));
  ScratchDir() { std::filesystem::create_directories(dir); }
  ~ScratchDir() { std::filesystem::remove_all(dir); }
  std::string write(const char* name, const std::string& bytes) const {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  }
};

// The only test of this program that reads the identifier, so the process cache starts empty.
TEST(HardwareId, FallsBackToTheMachineIdAndKeepsOnlyTheFirstSuccess) {
  ScratchDir scratch;
  log::LogCapture logs;

  ::setenv("ZELVIO_SMBIOS_TABLE", scratch.dir.c_str(), 1);  // a folder: unreadable as a table
  ::setenv("ZELVIO_MACHINE_ID", (scratch.dir / "absent").c_str(), 1);
  auto first = get_hardware_id_body();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "GetSystemFirmwareTable: échec de lecture");

  ::setenv("ZELVIO_SMBIOS_TABLE", (scratch.dir / "absent").c_str(), 1);
  ::setenv("ZELVIO_MACHINE_ID",
           scratch.write("machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n").c_str(), 1);
  auto second = get_hardware_id_body();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");
  EXPECT_TRUE(logs.has("[hardware_id] UUID machine-id: 3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"))
      << logs.all();

  logs.clear();
  ::setenv("ZELVIO_SMBIOS_TABLE",
           scratch.write("DMI", structure(1, 27, Bytes(2, '\0'), kUuid)).c_str(), 1);
  auto third = get_hardware_id_body();
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, *second);
  EXPECT_EQ(logs.all(), "");
  ::unsetenv("ZELVIO_SMBIOS_TABLE");
  ::unsetenv("ZELVIO_MACHINE_ID");
}

}  // namespace
}  // namespace zv::identity
