/*
 * Checks what the store keeps on disk by running it against real files in a temporary folder: the
 * client identity, the camera profiles, the buffer index and the camera handles. Tests go both
 * ways, reading back the exact bytes the store wrote and planting files by hand to see how they
 * are taken. The fixture gives each test a folder of its own and points ZELVIO_REGISTRY_DIR into
 * it, so the registry lookup sees just what the test puts there.
 */
#include "store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "zelvio/core/files.h"

namespace zv::nikon {
namespace {

unsigned stat_mode(const fs::path& p);

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name go into the folder name, so test processes running side by side do
    // not delete each other's files.
    dir = fs::temp_directory_path() /
          ("zelvio-nikon-store-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("ZELVIO_REGISTRY_DIR", (dir / "registry").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZELVIO_REGISTRY_DIR");
    fs::remove_all(dir);
  }
  void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are out before the
    // store opens the file; old content is truncated.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::string read(const fs::path& p) { return read_regular_file(p, 1 << 20).value_or(""); }
  fs::path dir;
};

unsigned stat_mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

Guid guid(std::uint8_t first) {
  Guid g{};
  for (int i = 0; i < 16; ++i) g[i] = static_cast<std::uint8_t>(first + i);
  return g;
}

TEST_F(StoreTest, ClientIdentitySources) {
  auto path = dir / "nikon" / "client-id.bin";
  auto fresh = load_client_identity(path);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->origin, ClientIdOrigin::FreshlyGenerated);
  // A generated GUID carries the UUID version 4 marks: high nibble 4 in byte 6 and top bits 10,
  // that is 2, in byte 8.
  EXPECT_EQ(fresh->guid[6] >> 4, 4);
  EXPECT_EQ(fresh->guid[8] >> 6, 2);
  EXPECT_EQ(stat_mode(path), 0600u);
  auto again = load_client_identity(path);
  EXPECT_EQ(again->origin, ClientIdOrigin::ExistingLocalFile);
  EXPECT_EQ(again->guid, fresh->guid);

  // Sixteen bytes are the shortest file accepted, and one byte fewer is an error. The repeated
  // 0x67 has no version 4 marks, yet the stored GUID is still accepted.
  write(path, std::string(16, 'g'));
  EXPECT_EQ(load_client_identity(path)->hostname, "");
  write(path, std::string(15, 'g'));
  EXPECT_EQ(load_client_identity(path).error(),
            "client identity file is shorter than the 16-byte GUID");
  write(path, std::string(16, 'g') + "\xFF\xFE");
  EXPECT_EQ(load_client_identity(path).error(), "hostname segment is not UTF-8");

  // Without the file, the registry's GUID is taken over (20 bytes: the first 16); 12 are ignored.
  for (auto [hex, inherited] : {std::pair{"000102030405060708090a0b0c0d0e0f10111213", true},
                                std::pair{"000102030405060708090a0b", false}}) {
    // The file has to go in each pass, since an existing one wins over the registry and the first
    // pass leaves one behind.
    fs::remove(path);
    write(dir / "registry" / "HKEY_LOCAL_MACHINE.json",
          std::string(
              R"({"SOFTWARE\\FotoNation\\PtpITcp\\Parameters": {"DeviceGUID": {"binary": ")") +
              hex + "\"}}}");
    auto id = load_client_identity(path);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->origin,
              inherited ? ClientIdOrigin::InheritedRegistry : ClientIdOrigin::FreshlyGenerated);
    EXPECT_EQ(id->guid == guid(0), inherited);
    // Whichever way the GUID came, it is saved at the start of the identity file, so the next load
    // finds the same one.
    EXPECT_EQ(read(path).substr(0, 16), std::string(id->guid.begin(), id->guid.end()));
  }
}

TEST_F(StoreTest, ProfilesUpsertTouchAndDelete) {
  auto path = dir / "nikon" / "profiles.json";
  EXPECT_TRUE(load_nikon_profiles(path)->empty());
  auto a = save_nikon_profile(path, "Z 8", guid(0), "10.0.0.2:15740", "");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->camera_guid_hex, "00010203-0405-0607-0809-0a0b0c0d0e0f");
  // The GUID decides which profile is meant: the second save with guid(0) changes name and address
  // but keeps id, creation time and place in the list.
  auto a2 = save_nikon_profile(path, "Z 8 II", guid(0), "10.0.0.3:15740", "Z._ptp._tcp.local.");
  auto b = save_nikon_profile(path, "Z 6", guid(0x40), "10.0.0.4:15740", "");
  auto list = load_nikon_profiles(path).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, a->id);
  EXPECT_EQ(list[0].created_at, a->created_at);
  EXPECT_EQ(list[0].camera_name, "Z 8 II");
  EXPECT_EQ(list[0].last_addr, "10.0.0.3:15740");
  EXPECT_EQ(list[1].id, b->id);
  EXPECT_EQ(stat_mode(path), 0600u);
  EXPECT_EQ(stat_mode(path.parent_path()), 0700u);
  EXPECT_EQ(read(path).back(), '}');

  // A GUID written in upper case by hand no longer matches: a second profile.
  std::string text = read(path);
  auto at = text.find("0a0b0c0d0e0f");
  text.replace(at, 12, "0A0B0C0D0E0F");
  write(path, text);
  (void)save_nikon_profile(path, "Z 8", guid(0), "x", "");
  EXPECT_EQ(load_nikon_profiles(path)->size(), 3u);

  // An unknown id is no error for delete or touch; delete reports false and leaves the file
  // unwritten, which the unchanged time shows.
  auto before = fs::last_write_time(path);
  EXPECT_FALSE(*delete_nikon_profile(path, "unknown"));
  EXPECT_EQ(fs::last_write_time(path), before);
  EXPECT_TRUE(touch_nikon_profile(path, "unknown"));
  auto all = load_nikon_profiles(path).value();
  for (const auto& p : all) EXPECT_TRUE(*delete_nikon_profile(path, p.id));
  EXPECT_EQ(read(path), "{\n  \"profiles\": []\n}");

  // A save has to read the list first, so damaged content makes it fail and stays byte for byte as
  // it was, instead of being replaced by a list with one profile.
  const std::pair<const char*, const char*> damaged[] = {
      {"{}", "nikon profiles.json: missing field `profiles`"},
      {R"({"profiles": [], "profiles": []})", "nikon profiles.json: duplicate field `profiles`"},
  };
  for (const auto& [content, message] : damaged) {
    write(path, content);
    EXPECT_EQ(load_nikon_profiles(path).error(), message);
    EXPECT_FALSE(save_nikon_profile(path, "Z 8", guid(0), "x", ""));
    EXPECT_EQ(read(path), content);
  }
  write(path, "");
  EXPECT_TRUE(load_nikon_profiles(path)->empty());
}

TEST_F(StoreTest, BufferIndexAndHandles) {
  auto e = new_buffer_entry("DSC_1.JPG", "100NZ_8", "20250314T080509", 10, "Z 8");
  ASSERT_TRUE(add_buffer_entry(dir, e));
  write(buffer_file_path(e, dir), "pic");
  write(buffer_thumb_path(e, dir), "thumb");
  // An empty id list deletes nothing rather than everything.
  EXPECT_EQ(*delete_buffer_entries(dir, {}), 0u);
  EXPECT_TRUE(fs::exists(buffer_file_path(e, dir)));
  EXPECT_EQ((*mark_buffer_entry_imported(dir, e.id, "s1"))->imported_sessions,
            (std::vector<std::string>{"s1"}));
  EXPECT_EQ((*mark_buffer_entry_imported(dir, e.id, "s1"))->imported_sessions,
            (std::vector<std::string>{"s1"}));
  EXPECT_EQ((*mark_buffer_entry_imported(dir, e.id, "s2"))->imported_sessions,
            (std::vector<std::string>{"s1", "s2"}));
  std::string index = read(dir / "index.json");
  EXPECT_FALSE(*mark_buffer_entry_imported(dir, "nope", "s1"));
  EXPECT_EQ(read(dir / "index.json"), index);

  // An entry without importedSessions reads as none; unknown keys go at the next write.
  write(dir / "index.json",
        R"({"entries": [{"id": "11111111-2222-4333-8444-555555555555", "filename": "a.jpg",
    "folder": "", "captureDate": "", "size": 1, "camera": "Z 8", "downloadedAt": "x", "extra": 1}], "more": 2})");
  auto listed = list_buffer_entries(dir).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].imported_sessions.empty());
  ASSERT_TRUE(add_buffer_entry(dir, e));
  EXPECT_EQ(read(dir / "index.json").find("extra"), std::string::npos);
  EXPECT_NE(read(dir / "index.json").find("\"importedSessions\": []"), std::string::npos);
  // The count covers the ids found, here one of two, and the picture and thumbnail go with the
  // entry.
  EXPECT_EQ(*delete_buffer_entries(dir, {e.id, "unknown"}), 1u);
  EXPECT_FALSE(fs::exists(buffer_file_path(e, dir)));
  EXPECT_FALSE(fs::exists(buffer_thumb_path(e, dir)));
  write(dir / "index.json", R"({"entries": [{"id": "x"}]})");
  EXPECT_EQ(list_buffer_entries(dir).error(), "missing field `filename`");

  EXPECT_FALSE(last_camera_handle(dir, "Z 8"));
  // Handle 0 is accepted but not stored, so no file appears. After that the highest handle per
  // camera stays: 40 followed by 30 leaves 40.
  ASSERT_TRUE(record_camera_handle(dir, "Z 8", 0));
  EXPECT_FALSE(fs::exists(dir / "cameras.json"));
  ASSERT_TRUE(record_camera_handle(dir, "Z 8", 40));
  ASSERT_TRUE(record_camera_handle(dir, "Z 8", 30));
  ASSERT_TRUE(record_camera_handle(dir, "A", 1));
  EXPECT_EQ(*last_camera_handle(dir, "Z 8"), 40u);
  EXPECT_FALSE(last_camera_handle(dir, "z 8"));
  EXPECT_EQ(read(dir / "cameras.json"), "{\n  \"A\": 1,\n  \"Z 8\": 40\n}");
  write(dir / "cameras.json", "not json");
  EXPECT_FALSE(last_camera_handle(dir, "Z 8"));
}

}  // namespace
}  // namespace zv::nikon
