/*
 * Checks how an outside raw decoder is found, started, timed out and read. Small shell scripts
 * stand in for the decoder in most failure cases, so exit status, stderr, stdout and blob bytes
 * can be set exactly, while a generated DNG takes the real program through the whole path. The
 * fixture points TMPDIR at its own folder, which lets tests count the temporary blobs that remain
 * after success, refusal or timeout. Changes to the environment go through a scope guard, so they
 * do not reach later tests.
 */
#include "zelvio/imaging/raw_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "raw_client_detail.h"

namespace zv::imaging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using detail::decode_raw_with;
using detail::raw_dimensions_with;

// Sets an environment variable for one scope.
// Sets a variable for one test and gives the process back the value it had.
struct EnvGuard {
  std::string name;
  // Empty when the variable was not set at all, which the destructor must tell apart from a
  // variable set to an empty string.
  std::optional<std::string> old;
  EnvGuard(std::string n, const char* value) : name(std::move(n)) {
    // Copied into a string before the variable is changed, since setenv may invalidate the pointer
    // that getenv returned. A null value then means that the variable is removed for the scope.
    if (const char* was = std::getenv(name.c_str())) old = was;
    if (value)
      ::setenv(name.c_str(), value, 1);
    else
      ::unsetenv(name.c_str());
  }
  ~EnvGuard() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

// The stream closes at the end of the statement. For scripts this matters: Linux refuses to
// execute a file that is still open for writing.
void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Builds the decoder's output format: a 16-byte header of magic, version, channel count, two zero
// bytes, width and height, followed by the pixels. The size is not checked against them, so that
// broken blobs can be made too.
std::string blob(char version, char channels, std::uint32_t w, std::uint32_t h,
                 const std::string& pixels) {
  std::string b = "ZVRD";
  b += version;
  b += channels;
  // Built with an explicit count because a literal of zero bytes would end at its first one and
  // add nothing.
  b += std::string(2, '\0');
  // Lowest byte first, whatever the machine's own order: a width of 2 becomes 02 00 00 00.
  for (std::uint32_t v : {w, h})
    for (int i = 0; i < 4; ++i) b += char((v >> (8 * i)) & 0xff);
  return b + pixels;
}

class RawClient : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zelvio-raw-client-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    // The blob files land in our own temporary folder, so that leftovers can be counted.
    tmp_guard_ = std::make_unique<EnvGuard>("TMPDIR", (dir_ / "tmp").c_str());
  }
  void TearDown() override {
    // The variable goes back before the folder is deleted, so TMPDIR does not name a folder that
    // is gone.
    tmp_guard_.reset();
    fs::remove_all(dir_);
  }

  // A stand-in decoder: a shell script with the given body.
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    spit(p, "#!/bin/sh\n" + body + "\n");
    // Without the execute bit the script could not be started.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  // Counts by name prefix, so other temporary files in the folder do not matter.
  std::size_t leftover_blobs() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "tmp"))
      n += e.path().filename().string().rfind("zelvio-raw-", 0) == 0;
    return n;
  }

  fs::path dir_;
  // Held by pointer because the guard can be made only once SetUp knows the folder, and must end
  // in TearDown before the folder does.
  std::unique_ptr<EnvGuard> tmp_guard_;
};

TEST(RawExtension, RecognisesTheRawExtensionsOnly) {
  // The last extension decides, in either case. A name such as ".cr2" is a hidden file without an
  // extension, and a dot in a folder's name does not count.
  const std::pair<const char*, bool> cases[] = {
      {"IMG_0001.CR2", true},   {"scan.Dng", true},    {"/a/b.nef", true},      {"x.3fr", true},
      {"photo.cr2.jpg", false}, {"image.tiff", false}, {"photo.heic", false},   {"README", false},
      {".cr2", false},          {"a.", false},         {"dir.cr2/file", false}, {"x.dngx", false},
  };
  for (const auto& [name, raw] : cases) EXPECT_EQ(is_raw_extension(name), raw) << name;
}

TEST(SidecarDelay, ShortensTheTimeoutOnlyForAPlainPositiveNumber) {
  const auto s120 = duration_cast<nanoseconds>(seconds(120));
  // The delay is in milliseconds and is taken off the timeout: 120000 - 1500 = 118500, and not
  // below zero. A leading plus is accepted; a blank, a minus, zero or a number too large leaves
  // the full timeout.
  const std::pair<const char*, nanoseconds> cases[] = {
      {"1500", milliseconds(118500)},
      {"+1500", milliseconds(118500)},
      {nullptr, s120},
      {"0", s120},
      {"-5", s120},
      {" 100", s120},
      {"abc", s120},
      {"", s120},
      {"+", s120},
      {"100000000000000000000", s120},  // does not fit 64 bits
      {"120000", nanoseconds(0)},
      {"999999999", nanoseconds(0)},
  };
  for (const auto& [v, want] : cases)
    EXPECT_EQ(detail::effective_timeout(s120, v), want) << (v ? v : "(unset)");
}

TEST_F(RawClient, DecodesAndMeasuresADngWithTheRealDecoder) {
  const fs::path dng = dir_ / "grey.dng";
  // The left half is lit unevenly, 0.25, 0.5 and 0.125, so it comes out grey only if the white
  // balance is applied.
  spit(dir_ / "make.py",
       "import sys, numpy\n"
       "sys.path.insert(0, sys.argv[1])\n"
       "import dng_fixtures as d\n"
       "rgb = numpy.zeros((48, 64, 3)); rgb[:, :32] = (0.25, 0.5, 0.125); rgb[:, 32:] = 0.0\n"
       "d.write_cfa_dng(sys.argv[2], d.bayer_from_rgb((rgb * 4000).astype(numpy.uint16)),"
       " white=4000)\n");
  const std::string cmd = "/usr/bin/python3 '" + (dir_ / "make.py").string() + "' '" +
                          ZELVIO_TEST_E2E_DIR + "' '" + dng.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  auto dims = raw_dimensions_with(ZELVIO_TEST_RAW_DECODER, dng);
  ASSERT_TRUE(dims.ok()) << dims.error();
  auto img = decode_raw_with(ZELVIO_TEST_RAW_DECODER, dng);
  ASSERT_TRUE(img.ok()) << img.error();
  // The dimensions call and the full decode are separate runs of the program and must agree, since
  // callers may rely on the first alone.
  EXPECT_EQ(std::pair(img->width, img->height), *dims);
  // Ensures that column 8 and the column 8 from the right lie well inside their halves.
  ASSERT_GT(img->width, 40u);
  ASSERT_EQ(img->rgb.size(), std::size_t(img->width) * img->height * 3);
  // Left half a lit grey (after the as-shot balance), right half black: rows read in order.
  const auto px = [&](std::uint32_t x, std::uint32_t y, int c) {
    return int(img->rgb[(std::size_t(y) * img->width + x) * 3 + c]);
  };
  const std::uint32_t y = img->height / 2;
  EXPECT_GT(px(8, y, 1), 60);
  EXPECT_LE(std::abs(px(8, y, 0) - px(8, y, 1)), 3);
  EXPECT_LE(std::abs(px(8, y, 2) - px(8, y, 1)), 3);
  EXPECT_EQ(px(img->width - 8, y, 1), 0);
  EXPECT_EQ(leftover_blobs(), 0u);

  // The same through the public entry points, with the program named by the environment.
  EnvGuard exe("ZELVIO_RAW_DECODER_EXE", ZELVIO_TEST_RAW_DECODER);
  auto pub = raw_dimensions_via_sidecar(dng);
  ASSERT_TRUE(pub.ok()) << pub.error();
  EXPECT_EQ(*pub, *dims);

  auto missing = decode_raw_with(ZELVIO_TEST_RAW_DECODER, dir_ / "absent.dng");
  ASSERT_FALSE(missing.ok());
  // The prefix alone is compared, because the exit code and the text after it are the real
  // decoder's own.
  EXPECT_EQ(missing.error().rfind("sidecar exited with exit code: ", 0), 0u) << missing.error();
  EXPECT_EQ(leftover_blobs(), 0u);
}

TEST_F(RawClient, ChecksTheBlobTheProgramLeaves) {
  const std::string px6 = "\x01\x02\x03\x04\x05\x06";
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // null: success
  };
  // Checks run from the outside in: length of the header, magic, version, channels, then pixel
  // count. In the last case width × height × 3 exceeds 64 bits, and the expected size stays at the
  // largest 64-bit value instead of wrapping to a small number that might match.
  const Case cases[] = {
      {"valid", blob(1, 3, 2, 1, px6), nullptr},
      {"empty_image", blob(1, 3, 0, 7, ""), nullptr},
      {"nothing_written", "", "sidecar blob too small (0 bytes)"},
      {"short", "ZVRD\x01\x03", "sidecar blob too small (6 bytes)"},
      {"garbage", std::string(40, 'x'), "sidecar blob has wrong magic bytes"},
      // The version is tested before the channels.
      {"version", blob(2, 4, 2, 1, px6), "sidecar blob format version 2 unsupported (expected 1)"},
      {"channels", blob(1, 4, 2, 1, px6), "sidecar blob channels 4 unsupported (expected 3)"},
      {"extra_byte", blob(1, 3, 2, 1, px6 + "!"),
       "sidecar blob pixel size mismatch (got 7, expected 6)"},
      {"truncated", blob(1, 3, 4000, 3000, px6),
       "sidecar blob pixel size mismatch (got 6, expected 36000000)"},
      {"overflowing_header", blob(1, 3, 0xffffffffu, 0xffffffffu, px6),
       "sidecar blob pixel size mismatch (got 6, expected 18446744073709551615)"},
  };
  for (const auto& c : cases) {
    const fs::path src = dir_ / (std::string(c.name) + ".blob");
    spit(src, c.bytes);
    // Writes to stderr and exits 0: that output is dropped, not an error.
    const fs::path prog = script(c.name, "echo chatter >&2\ncat '" + src.string() + "' > \"$5\"");
    // The script writes to its fifth argument, which is where the client passes the blob's path.
    // The source path need not exist, as the script does not open it.
    auto r = decode_raw_with(prog, "/any/file.nef");
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      // Skips the 16 header bytes; for the image of width 0 both sides are empty.
      EXPECT_EQ(std::string(r->rgb.begin(), r->rgb.end()), c.bytes.substr(16)) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // Holds for accepted and refused blobs alike.
    EXPECT_EQ(leftover_blobs(), 0u) << c.name;
  }
  // Runs the first case's script again. Unequal sides show that width and height are not swapped.
  auto valid = decode_raw_with(dir_ / "valid", "x.nef");
  ASSERT_TRUE(valid.ok());
  EXPECT_EQ(valid->width, 2u);
  EXPECT_EQ(valid->height, 1u);
}

TEST_F(RawClient, ReportsTheProgramsFailure) {
  // The program's stderr is trimmed and added after the status, and the colon stays when there is
  // none. Octal 351 is a byte that is not valid UTF-8 on its own, so it turns into the three bytes
  // of the replacement character. A death by signal is worded differently from an exit code.
  const std::pair<std::string, std::string> cases[] = {
      {"printf '  bad input \\n' >&2; exit 2", "sidecar exited with exit code: 2: bad input"},
      {"exit 2", "sidecar exited with exit code: 2: "},
      {"printf 'caf\\351' >&2; exit 1", "sidecar exited with exit code: 1: caf\xEF\xBF\xBD"},
      {"kill -SEGV $$", "sidecar exited with signal: 11 (SIGSEGV): "},
  };
  int i = 0;
  for (const auto& [body, want] : cases) {
    auto r = raw_dimensions_with(script("fail" + std::to_string(i++), body), "x.nef");
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error(), want);
  }
  // A program that cannot be started is reported as such, apart from one that ran and failed.
  auto missing = raw_dimensions_with(dir_ / "no-such-program", "x.nef");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "spawn failed: No such file or directory (os error 2)");
}

TEST_F(RawClient, ReadsTheDimensionsLine) {
  // Field order, unknown fields and trailing whitespace are accepted; other trailing text, a
  // missing field or a negative number is not. Each text is used as a printf format, so it must
  // hold no percent sign.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"width\":6000,\"height\":4000}\\n", ""},
      {"{\"height\":4000, \"width\":6000, \"extra\":1}\\r\\n\\t ", ""},
      {"{\"width\":6000,\"height\":4000} x",
       "parse dimensions JSON: "},  // then the reader's text and the raw output
      {"{\"width\":6000}", "parse dimensions JSON: missing field `height` (raw: {\"width\":6000})"},
      {"{\"width\":-1,\"height\":2}",
       "parse dimensions JSON: invalid value: integer `-1`, expected u32 (raw: "
       "{\"width\":-1,\"height\":2})"},
  };
  int i = 0;
  for (const auto& [out, want] : cases) {
    auto r =
        raw_dimensions_with(script("dims" + std::to_string(i++), "printf '" + out + "'"), "x.nef");
    if (want.empty()) {
      ASSERT_TRUE(r.ok()) << out << ": " << r.error();
      EXPECT_EQ(*r, std::pair(6000u, 4000u));
    } else {
      ASSERT_FALSE(r.ok()) << out;
      EXPECT_EQ(r.error().rfind(want, 0), 0u) << r.error();
    }
  }
  // Runs the script that the loop wrote for its third case, to check the end of the message, where
  // the program's raw output is quoted.
  auto trailing = raw_dimensions_with(dir_ / "dims2", "x.nef");
  ASSERT_FALSE(trailing.ok());
  EXPECT_NE(trailing.error().find("(raw: {\"width\":6000,\"height\":4000} x)"), std::string::npos)
      << trailing.error();
}

// A process that has ended stays listed in state Z until its parent collects it, so both a missing
// entry and a Z count as dead.
bool gone_or_zombie(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  if (!st) return true;
  std::string line;
  std::getline(st, line);
  // The name stands in parentheses and may itself contain blanks or parentheses, so the last one
  // is sought. In "123 (sleep) Z 1" it is at index 10 and the state at 12.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST_F(RawClient, KillsAndReapsAProgramPastItsDeadline) {
  // The shell starts a sleeper of its own: the whole group must go at the deadline.
  const fs::path pids = dir_ / "pids";
  // Writes the shell's own process id and that of its background sleeper, then waits, so both are
  // alive when the deadline comes.
  const fs::path prog = script("sleeper", "sleep 60 &\necho $$ $! > '" + pids.string() + "'\nwait");
  {
    EnvGuard delay("ZELVIO_SIDECAR_DELAY_MS", "29000");  // 30 s for `dimensions` becomes 1 s
    const auto t0 = steady_clock::now();
    auto r = raw_dimensions_with(prog, "x.nef");
    const auto took = steady_clock::now() - t0;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "sidecar timeout after 1s (processus tué)");
    // The lower bound shows that the program was given its second; the upper one, far below the
    // sleeper's 60 s, that the client did not wait for it to finish.
    EXPECT_GE(took, milliseconds(900));
    EXPECT_LT(took, seconds(5));
  }
  pid_t shell = 0, sleeper = 0;
  std::ifstream(pids) >> shell >> sleeper;
  // Must be checked first: kill with process id 0 would address the test's own process group and
  // succeed.
  ASSERT_GT(shell, 0);
  // Reaped: not even a zombie is left of the direct child.
  EXPECT_EQ(::kill(shell, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The grandchild belongs to init now; it must at least be dead.
  for (int i = 0; i < 50 && !gone_or_zombie(sleeper); ++i)
    std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(gone_or_zombie(sleeper));

  // A delay of at least the time-out kills a decode at its first poll, blob file included.
  EnvGuard delay("ZELVIO_SIDECAR_DELAY_MS", "120000");
  const auto t0 = steady_clock::now();
  auto r = decode_raw_with(prog, "x.nef");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "sidecar timeout after 0ns (processus tué)");
  EXPECT_LT(steady_clock::now() - t0, seconds(2));
  EXPECT_EQ(leftover_blobs(), 0u);
}

TEST_F(RawClient, LooksTheProgramUpOnceAndKeepsTheOutcome) {
  const fs::path app = dir_ / "app" / "zelvio";
  fs::create_directories(app.parent_path());
  // Takes a function that yields the application's path and an optional override. The function
  // refers to the local path, which must outlive the locator.
  detail::SidecarLocator beside([&]() -> Result<fs::path> { return app; }, std::nullopt);
  auto first = beside.get();
  ASSERT_FALSE(first.ok());
  const std::string candidate = (app.parent_path() / "zelvio-raw-decoder").string();
  EXPECT_EQ(first.error(), "sidecar binary not found near main executable. Looked at " + candidate +
                               ". Make sure `zelvio-raw-decoder` is built and present "
                               "alongside the main app.");
  // Installed afterwards: still not seen.
  fs::copy_file(ZELVIO_TEST_RAW_DECODER, candidate);
  // The first outcome is kept even when it is a failure, so a later call repeats the same message
  // without looking again.
  auto later = beside.get();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), first.error());
  // A fresh process (a fresh locator) finds it.
  detail::SidecarLocator fresh([&]() -> Result<fs::path> { return app; }, std::nullopt);
  ASSERT_TRUE(fresh.get().ok());
  EXPECT_EQ(*fresh.get(), candidate);

  // A folder of that name does not count; the override names the file itself.
  fs::create_directories(dir_ / "dirprog");
  // With the override naming a folder, the lookup must fail: a regular file is required.
  detail::SidecarLocator folder([] { return Result<fs::path>(fs::path("/x/zelvio")); },
                                (dir_ / "dirprog").string());
  EXPECT_FALSE(folder.get().ok());

  detail::SidecarLocator no_exe([] { return Result<fs::path>(fail("boom (os error 5)")); },
                                std::nullopt);
  EXPECT_EQ(no_exe.get().error(), "current_exe: boom (os error 5)");
  // A bare file name has an empty parent path, so there is no folder to search.
  detail::SidecarLocator no_dir([] { return Result<fs::path>(fs::path("zelvio")); }, std::nullopt);
  EXPECT_EQ(no_dir.get().error(), "current_exe has no parent dir");
}

}  // namespace
}  // namespace zv::imaging
