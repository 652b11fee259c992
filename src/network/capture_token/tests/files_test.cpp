/*
 * Exercises the settings file, the device name rules and the event log against a real folder that
 * ProgramData is pointed at. A test builds its MachineFolder first, since load_capture_token_state
 * and append_capture_token_log look the folder up through the environment. Files go in as raw text
 * and come back as raw bytes, so exact formatting is checked as well as the loaded values. No
 * listener is started, and the state is used purely as data.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "token.h"
#include "zelvio/host/builder.h"
#include "zelvio/identity/identity.h"

namespace zv::capture_token {
namespace {

namespace fs = std::filesystem;

// A per-machine settings folder of the test's own.
struct MachineFolder {
  // The process id keeps test binaries running at the same time apart. Tests within one process
  // reuse the path, which works because the destructor empties it between them.
  fs::path root = fs::temp_directory_path() / ("zv-token-files-" + std::to_string(::getpid()));
  fs::path config = root / "zelvio";
  MachineFolder() {
    fs::create_directories(config);
    ::setenv("ProgramData", root.c_str(), 1);
  }
  ~MachineFolder() { fs::remove_all(root); }
  void write(const fs::path& name, const std::string& text) const {
    std::ofstream(config / name, std::ios::binary) << text;
  }
  std::string read(const fs::path& name) const {
    std::ifstream in(config / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// A refused file is dropped whole: with a count of -1 the valid name "A" is lost too, and the host
// name is used. A name given without nameConfirmed counts as confirmed, even when it is empty.
// Unknown keys are ignored, and 4294967295, the largest 32-bit value, is still accepted while
// 4294967296 is not.
TEST(CaptureTokenFiles, TheSettingsFileIsReadStrictlyOrNotAtAll) {
  MachineFolder folder;
  // The expected name follows the machine running the test, with the fixed text for a host that
  // has no readable name.
  const std::string host = identity::get_hostname_body().value_or("Poste Zelvio");
  struct Case {
    const char* what;
    const char* file;  // null: no file
    std::string name;
    bool confirmed;
    std::uint32_t count;
  } cases[] = {
      {"no file", nullptr, host, false, 0},
      {"a name only", R"({"deviceName":"Poste A"})", "Poste A", true, 0},
      {"an empty name", R"({"deviceName":""})", "", true, 0},
      {"null name, confirmed", R"({"deviceName":null,"nameConfirmed":true})", host, true, 0},
      {"other keys", R"({"conflictsSinceReport":4294967295,"x":{"y":1}})", host, false,
       4294967295u},
      {"count -1", R"({"deviceName":"A","conflictsSinceReport":-1})", host, false, 0},
      {"count too large", R"({"deviceName":"A","conflictsSinceReport":4294967296})", host, false,
       0},
      {"repeated key", R"({"deviceName":"A","nameConfirmed":true,"nameConfirmed":true})", host,
       false, 0},
      {"wrong type", R"({"deviceName":"A","nameConfirmed":"yes"})", host, false, 0},
      {"trailing text", "{\"deviceName\":\"A\"} x", host, false, 0},
      {"not json", "deviceName=A", host, false, 0},
  };
  host::Builder builder;
  for (const auto& c : cases) {
    // Without this the previous case's text would still be there for a case that writes no file.
    fs::remove(folder.config / "capture_token.json");
    if (c.file) folder.write("capture_token.json", c.file);
    auto state = load_capture_token_state(builder.app(), {}, {});
    auto d = state->data.read();
    EXPECT_EQ(d->device_name, c.name) << c.what;
    EXPECT_EQ(d->name_confirmed, c.confirmed) << c.what;
    EXPECT_EQ(d->conflicts_since_report, c.count) << c.what;
  }
}

TEST(CaptureTokenFiles, SavingReplacesTheFileWithThreeKeys) {
  MachineFolder folder;
  folder.write("capture_token.json", R"({"nameConfirmed":false,"extra":1})");
  host::Builder builder;
  auto state = load_capture_token_state(builder.app(), {}, {});
  // The old and the new file exist side by side until the rename, so their inode numbers must
  // differ. Writing in place would keep the number.
  struct stat before {};
  ::stat((folder.config / "capture_token.json").c_str(), &before);
  // The space, the no-break space and the tab at the ends are trimmed while the inner space stays.
  // Setting a name also confirms it, and the unknown key "extra" does not survive the save.
  ASSERT_TRUE(capture_token_set_device_name(*state, " \u00a0Poste é\t"));
  EXPECT_EQ(folder.read("capture_token.json"),
            "{\n  \"deviceName\": \"Poste é\",\n  \"nameConfirmed\": true,\n"
            "  \"conflictsSinceReport\": 0\n}");
  struct stat after {};
  ::stat((folder.config / "capture_token.json").c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino) << "written beside and renamed over, not in place";
  // Confirming 5 reports when 0 are counted must stop at 0; a plain unsigned subtraction would
  // give 4294967291.
  capture_token_confirm_conflict_report(*state, 5);
  EXPECT_EQ(state->data.read()->conflicts_since_report, 0u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder.config)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"capture_token.json"});  // no temporary left behind
}

TEST(CaptureTokenFiles, DeviceNamesAreTrimmedAndCountedInCharacters) {
  MachineFolder folder;
  host::Builder builder;
  auto state = load_capture_token_state(builder.app(), {}, {});
  std::string sixty;
  // In UTF-8 this letter takes two bytes, so the accepted name is 120 bytes long and a limit
  // counted in bytes would refuse it.
  for (int i = 0; i < 60; ++i) sixty += "é";
  struct Case {
    std::string name;
    bool accepted;
  } cases[] = {{sixty, true},
               {sixty + "é", false},
               {"", false},
               {" \u3000\n", false},
               {"  " + sixty + "  ", true}};
  for (const auto& c : cases) {
    auto r = capture_token_set_device_name(*state, c.name);
    EXPECT_EQ(r.ok(), c.accepted) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), "Le nom du poste doit faire entre 1 et 60 caractères");
    }
  }
  // The last accepted input had two spaces on either side, so this also shows that the trimmed
  // form is what gets stored.
  EXPECT_EQ(state->data.read()->device_name, sixty);
}

TEST(CaptureTokenFiles, TheEventLogMovesAsideOnlyPastOneMebibyte) {
  MachineFolder folder;
  // Exactly the limit: the size is tested before the append and must exceed 1048576, so the first
  // line still goes into this file and the second append is the one that moves it.
  folder.write("capture_token_log.jsonl", std::string(1048576, 'a'));
  append_capture_token_log("forced", "Poste B", std::nullopt);
  EXPECT_FALSE(fs::exists(folder.config / "capture_token_log.jsonl.1"));
  const auto grown = fs::file_size(folder.config / "capture_token_log.jsonl");
  EXPECT_EQ(folder.read("capture_token_log.jsonl").substr(1048576, 35),
            R"({"drainMs":null,"kind":"forced","pe)");

  folder.write("capture_token_log.jsonl.1", "older");
  append_capture_token_log("takeover_out", "Poste « C »", 251);
  EXPECT_EQ(fs::file_size(folder.config / "capture_token_log.jsonl.1"), grown)
      << "the grown file replaces the older one";
  const std::string line = folder.read("capture_token_log.jsonl");
  // Searching backwards from position 0 makes this a test of the line's beginning. The time that
  // follows varies and is left out.
  ASSERT_EQ(line.rfind(R"({"drainMs":251,"kind":"takeover_out","peer":"Poste « C »","ts":")", 0),
            0u)
      << line;
  // Nine characters: the six of the UTC offset, the quote, the brace and the line feed.
  EXPECT_EQ(line.substr(line.size() - 9), "+00:00\"}\n");
}

}  // namespace
}  // namespace zv::capture_token
