/*
 * Checks the size-limited log file: when it rotates, how rotated files are named, and that no line
 * is lost or split. Each test opens a LogFile in its own folder with a chosen limit and clock,
 * writes lines, then compares the files on disk. A fixed clock makes the rotated names
 * predictable, and a ticking one keeps them distinct.
 */
#include "zelvio/host/log_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace zv::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// 2025-03-04 08:05:09 UTC
const SysTime kT0 = sys_days{year{2025} / 3 / 4} + hours{8} + minutes{5} + seconds{9};

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The folder's name joins the process id and the test's name, so parallel runs don't meet. SetUp
// only clears it: LogFile::open is left to create it.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zv-logfile-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LogFileTest, RotatesOnlyWhenTheLineWouldPassTheLimit) {
  // The line's size counts its line end.
  struct Case {
    std::size_t line_chars;
    bool rotates;
  };
  // 759 characters and a line end bring this to 10,485,760, exactly the limit, which still fits;
  // 760 characters pass it by one byte.
  const std::uint64_t before = 10'485'000;
  for (const Case c : {Case{759, false}, Case{760, true}}) {
    SCOPED_TRACE(c.line_chars);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    { std::ofstream(dir_ / "app.log"); }
    // Grows the file to size without writing ten megabytes.
    fs::resize_file(dir_ / "app.log", before);

    auto f = LogFile::open(dir_, {kLogFileMaxBytes, [] { return kT0; }});
    ASSERT_TRUE(f) << f.error();
    const std::string line(c.line_chars, 'x');
    ASSERT_TRUE((*f)->write_line(line));

    if (c.rotates) {
      EXPECT_EQ(names_in(dir_), (std::set<std::string>{"app.log", "app_2025-03-04_08-05-09.log"}));
      EXPECT_EQ(fs::file_size(dir_ / "app_2025-03-04_08-05-09.log"), before);
      EXPECT_EQ(read_file(dir_ / "app.log"), line + "\n");
    } else {
      EXPECT_EQ(names_in(dir_), std::set<std::string>{"app.log"});
      EXPECT_EQ(fs::file_size(dir_ / "app.log"), kLogFileMaxBytes);
    }
    // The size kept in memory must match the disk, after a rotation as well.
    EXPECT_EQ((*f)->size(), fs::file_size(dir_ / "app.log"));
  }
}

TEST_F(LogFileTest, RotatesAtOpenWhenAlreadyFull) {
  for (const std::uint64_t held : {std::uint64_t(99), std::uint64_t(100), std::uint64_t(150)}) {
    SCOPED_TRACE(held);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    { std::ofstream(dir_ / "app.log") << std::string(held, 'o'); }
    auto f = LogFile::open(dir_, {100, [] { return kT0; }});
    ASSERT_TRUE(f) << f.error();
    // At open a file exactly at the limit already rotates, since no further line could fit; 99
    // bytes stay in place.
    const bool rotated = held >= 100;
    EXPECT_EQ(fs::exists(dir_ / "app_2025-03-04_08-05-09.log"), rotated);
    EXPECT_EQ(fs::file_size(dir_ / "app.log"), rotated ? 0 : held);
  }
}

TEST_F(LogFileTest, SecondRotationInTheSameSecondKeepsTheFirstAsBak) {
  auto f = LogFile::open(dir_, {10, [] { return kT0; }});
  ASSERT_TRUE(f) << f.error();
  // Each line takes 7 bytes with its end, so two never fit in 10 and every line after the first
  // rotates. "first1" becomes the .bak at the second rotation and is replaced by "second" at the
  // third.
  for (const char* line : {"first1", "second", "third1", "fourth"})
    ASSERT_TRUE((*f)->write_line(line));

  // Three rotations within one second: the last two files of that second remain, the oldest
  // .bak having been replaced; nothing else is deleted.
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"app.log", "app_2025-03-04_08-05-09.log",
                                                   "app_2025-03-04_08-05-09.log.bak"}));
  EXPECT_EQ(read_file(dir_ / "app_2025-03-04_08-05-09.log.bak"), "second\n");
  EXPECT_EQ(read_file(dir_ / "app_2025-03-04_08-05-09.log"), "third1\n");
  EXPECT_EQ(read_file(dir_ / "app.log"), "fourth\n");
}

TEST_F(LogFileTest, OversizedLineGoesWholeIntoAnEmptyFile) {
  auto f = LogFile::open(dir_, {10, [] { return kT0; }});
  ASSERT_TRUE(f) << f.error();
  // 29 bytes can't fit under a limit of 10 in any file. Rotating the empty file first would only
  // leave an empty rotated one, so none may appear.
  ASSERT_TRUE((*f)->write_line("a line longer than the limit"));
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"app.log"});
  EXPECT_EQ(read_file(dir_ / "app.log"), "a line longer than the limit\n");
}

TEST_F(LogFileTest, ConcurrentWritersLoseNoLineAcrossRotations) {
  // A distinct second per rotation, so that every rotated file keeps its name.
  std::atomic<int> tick{0};
  // The clock captures tick by reference, so tick is declared first and outlives the file.
  auto f = LogFile::open(dir_, {4096, [&] { return kT0 + seconds{tick++}; }});
  ASSERT_TRUE(f) << f.error();
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        EXPECT_TRUE((*f)->write_line("thread " + std::to_string(t) + " line " + std::to_string(i) +
                                     " " + std::string(40, char('a' + t))));
    });
  for (auto& t : ts) t.join();

  std::set<std::string> seen;
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    ++files;
    // Holds for every file because no single line here comes near 4096 bytes.
    EXPECT_LE(fs::file_size(e.path()), 4096u) << e.path();
    std::istringstream in(read_file(e.path()));
    for (std::string line; std::getline(in, line);) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
      // The tail repeats the writing thread's own letter, so a line mixed from two threads would
      // show.
      ASSERT_EQ(line.substr(line.size() - 40), std::string(40, char('a' + t))) << line;
      // insert reports false for a line seen before, which catches one written twice.
      EXPECT_TRUE(seen.insert(line).second) << line;
    }
  }
  EXPECT_EQ(seen.size(), std::size_t(kThreads * kLines));
  // 4000 lines of 57 to 59 bytes make about 235 kB, which needs at least 58 files of 4096 bytes.
  EXPECT_GT(files, 10u);
  EXPECT_FALSE(fs::exists(dir_ / "app_2025-03-04_08-05-09.log.bak"));
}

TEST_F(LogFileTest, OpenFailsWhenTheFolderCannotBeMade) {
  { std::ofstream(dir_.string()) << "a file in the way"; }
  auto f = LogFile::open(dir_ / "logs");
  ASSERT_FALSE(f);
  // A regular file stands where the parent folder should be, so creation fails with ENOTDIR, which
  // is 20 on Linux.
  EXPECT_NE(f.error().find("(os error 20)"), std::string::npos) << f.error();
  fs::remove(dir_);
}

}  // namespace
}  // namespace zv::host
