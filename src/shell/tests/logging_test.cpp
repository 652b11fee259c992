/*
 * Exercises the log end to end: installation, writing from the page, opening the folder, purging
 * old files and recording a crash. The fixtures share a base that points the home and data
 * variables at a temporary folder, so the code under test finds its log folder there and tests can
 * read the real app.log back. Log output and environment belong to the whole process, so the base
 * restores both after each test. Crash tests let a forked child die and read what it left on disk.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "shell.h"
#include "zelvio/cmd/dispatcher.h"
#include "zelvio/core/log.h"
#include "zelvio/host/builder.h"
#include "zelvio/host/shell_open.h"

namespace zv::shell {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a missing log reads as one without lines.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A temporary home and data folder, so that the log folder is ours.
class LogFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("zv-logging-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    // Saves only variables that are set. TearDown clears all of them and then restores the saved
    // ones, so a variable that was unset before ends unset.
    for (const char* v : kEnv)
      if (const char* s = std::getenv(v)) saved_env_.emplace_back(v, s);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("ZELVIO_HEADLESS_OPEN", "1", 1);
  }
  void TearDown() override {
    // Closes the log before its folder is deleted, and drops sinks that capture the fixture.
    log::reset();
    for (const char* v : kEnv) ::unsetenv(v);
    for (const auto& [k, v] : saved_env_) ::setenv(k.c_str(), v.c_str(), 1);
    fs::remove_all(root_);
  }

  fs::path log_dir() const { return root_ / "data" / "fr.zelvio.desktop" / "logs"; }
  std::vector<std::string> log_lines() const { return lines_of(read_file(log_dir() / "app.log")); }

  // SetUp may change only variables named here, or the change would leak into later tests.
  static constexpr const char* kEnv[] = {"HOME", "XDG_DATA_HOME", "ZELVIO_HEADLESS_OPEN"};
  fs::path root_;
  std::vector<std::pair<std::string, std::string>> saved_env_;
  std::mutex m_;
};

// The installed log with the page's events caught, and the commands behind a dispatcher.
class LoggingTest : public LogFolderTest {
 protected:
  // The log is not installed here: some tests must first block the data folder or see that the log
  // folder does not exist yet.
  void SetUp() override {
    LogFolderTest::SetUp();
    app_ = builder_.app();
    app_.add_event_sink([this](const std::string& event, const ordered_json& payload) {
      std::lock_guard l(m_);
      if (event == "log://log") events_.push_back(sorted_json(payload));
    });
    register_logging_commands(r_);
    ASSERT_TRUE(r_.errors().empty());
    dispatcher_ = std::make_unique<cmd::Dispatcher>(r_);
  }

  std::vector<json> events() {
    std::lock_guard l(m_);
    return events_;
  }

  // {ok, value} of one call through the dispatcher, as the page would make it.
  std::pair<bool, json> call(const std::string& name, json args) {
    std::pair<bool, json> out{false, nullptr};
    host::Call c{name, std::move(args), host::Reply([&](bool ok, const ordered_json& v) {
                   out = {ok, sorted_json(v)};
                 })};
    EXPECT_TRUE(dispatcher_->dispatch(app_, std::move(c)));
    return out;
  }

  host::Builder builder_;
  host::App app_;
  cmd::Registry r_;
  std::unique_ptr<cmd::Dispatcher> dispatcher_;
  std::vector<json> events_;
};

// The date and time parts take 12 and 10 characters, for example [2025-01-01][00:00:00], which is
// why the tests cut lines at 22 and compare from the target on.
const std::regex kLinePrefix(
    R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[([^\]]+)\]\[([A-Z]+)\] )");

// A cap covers the named target and its "::" children, not names that only begin with the same
// letters, so curlish keeps its debug line. Here curl is capped at info and glslang at warn, while
// the other targets pass from debug up. Of the nine lines, five remain.
TEST_F(LoggingTest, InstalledLogWritesFileAndPageAndCapsNoisyLibraries) {
  ASSERT_TRUE(install_logging(app_));
  EXPECT_TRUE(fs::is_directory(log_dir()));

  ZV_DEBUG("curl", "dropped: capped target");
  ZV_DEBUG("curl::multi", "dropped: capped sub-target");
  ZV_DEBUG("curlish", "kept: only the same letters");
  ZV_INFO("curl::multi", "kept: at the cap");
  ZV_INFO("glslang", "dropped: above a warn cap");
  ZV_WARN("glslang::spirv", "kept: at a warn cap");
  ZV_DEBUG("zelvio_lib::settings", "kept: uncapped debug");
  ZV_TRACE("zelvio_lib", "dropped: trace");
  ZV_ERROR("zelvio_lib", "kept: error");

  const auto lines = log_lines();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"[curlish][DEBUG] ", "kept: only the same letters"},
      {"[curl::multi][INFO] ", "kept: at the cap"},
      {"[glslang::spirv][WARN] ", "kept: at a warn cap"},
      {"[zelvio_lib::settings][DEBUG] ", "kept: uncapped debug"},
      {"[zelvio_lib][ERROR] ", "kept: error"},
  };
  ASSERT_EQ(lines.size(), want.size()) << read_file(log_dir() / "app.log");
  const auto evs = events();
  ASSERT_EQ(evs.size(), want.size());
  const int numbers[] = {2, 3, 4, 2, 5};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(std::regex_search(lines[i], kLinePrefix)) << lines[i];
    EXPECT_EQ(lines[i].substr(22), want[i].first + want[i].second);
    EXPECT_EQ(evs[i], (json{{"message", lines[i]}, {"level", numbers[i]}}));
  }
}

// The log folder has to be created below data, which is a plain file here, so the system answers
// ENOTDIR, number 20 on Linux.
TEST_F(LoggingTest, InstallFailsWhenTheLogFolderCannotBeMade) {
  { std::ofstream(root_ / "data") << "a file where the data folder should be"; }
  auto s = install_logging(app_);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("(os error 20)"), std::string::npos) << s.error();
}

// Only the exact words error, warn and debug pick their own level; others such as trace or Error
// become info. Data that is not null follows as JSON after " | ", so a string keeps its quotes.
// Line breaks and control characters are escaped, which keeps a message with a made-up prefix on
// the line of its own call.
TEST_F(LoggingTest, LogFromFrontendWritesOneLinePerCall) {
  ASSERT_TRUE(install_logging(app_));
  struct Case {
    json args;
    std::string line_end;  // level word and message, as the file holds them
  };
  const Case cases[] = {
      {{{"level", "error"}, {"message", "e"}}, "[ERROR] [JS] e"},
      {{{"level", "warn"}, {"message", "w"}}, "[WARN] [JS] w"},
      {{{"level", "debug"}, {"message", "d"}}, "[DEBUG] [JS] d"},
      {{{"level", "info"}, {"message", "i"}}, "[INFO] [JS] i"},
      {{{"level", "INFO"}, {"message", "upper"}}, "[INFO] [JS] upper"},
      {{{"level", "trace"}, {"message", "t"}}, "[INFO] [JS] t"},
      {{{"level", "Error"}, {"message", "case"}}, "[INFO] [JS] case"},
      {{{"level", "info"}, {"message", "null data"}, {"data", nullptr}}, "[INFO] [JS] null data"},
      {{{"level", "info"}, {"message", "obj"}, {"data", {{"a", 1}}}},
       "[INFO] [JS] obj | {\"a\":1}"},
      {{{"level", "info"}, {"message", "str"}, {"data", "x"}}, "[INFO] [JS] str | \"x\""},
      {{{"level", "info"},
        {"message",
         "a\r\nb\tc\x01"
         "d\x1f"}},
       "[INFO] [JS] a\\r\\nb\\tc\\u0001d\\u001F"},
      {{{"level", "info"},
        {"message", "forged\n[2025-01-01][00:00:00][zelvio_lib][ERROR] x"},
        {"data", {{"k", "l1\nl2"}}}},
       "[INFO] [JS] forged\\n[2025-01-01][00:00:00][zelvio_lib][ERROR] x | {\"k\":\"l1\\nl2\"}"},
  };
  // The file keeps growing, so after the third case it must hold exactly three lines; a line break
  // that got through would raise the number.
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto [ok, value] = call("log_from_frontend", c.args);
    EXPECT_TRUE(ok) << value;
    EXPECT_EQ(value, nullptr);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), ++n);
    EXPECT_EQ(lines.back().substr(22), "[zelvio_lib]" + c.line_end);
  }
}

TEST_F(LoggingTest, LogFromFrontendRefusesMissingOrMistypedArguments) {
  ASSERT_TRUE(install_logging(app_));
  struct Case {
    json args;
    std::string error;
  };
  const Case cases[] = {
      {{{"message", "m"}},
       "invalid args `level` for command `log_from_frontend`: command log_from_frontend missing "
       "required key level"},
      {{{"level", "info"}, {"message", 5}},
       "invalid args `message` for command `log_from_frontend`: invalid type: integer `5`, "
       "expected a string"},
  };
  for (const auto& c : cases) {
    auto [ok, value] = call("log_from_frontend", c.args);
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, c.error);
  }
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(LoggingTest, OpenLogDirCreatesAndShowsTheFolder) {
  ASSERT_FALSE(fs::exists(log_dir()));
  const auto before = host::recorded_open_requests().size();
  auto [ok, value] = call("open_log_dir", json::object());
  ASSERT_TRUE(ok) << value;
  EXPECT_EQ(value, log_dir().string());
  EXPECT_TRUE(fs::is_directory(log_dir()));
  const auto reqs = host::recorded_open_requests();
  ASSERT_EQ(reqs.size(), before + 1);
  EXPECT_EQ(reqs.back().kind, "folder");
  EXPECT_EQ(reqs.back().target, log_dir().string());
}

// Two different failures: first the path is known but a file blocks it; then, with both variables
// gone, no path can be worked out. The blocking file still lies there in the second half, yet the
// message is the other one.
TEST_F(LoggingTest, OpenLogDirFailures) {
  {
    std::ofstream(root_ / "data") << "in the way";
    auto [ok, value] = call("open_log_dir", json::object());
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, "Dossier de logs inaccessible: Not a directory (os error 20)");
  }
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  auto [ok, value] = call("open_log_dir", json::object());
  EXPECT_FALSE(ok);
  EXPECT_EQ(value.get<std::string>().rfind("Dossier de logs introuvable: ", 0), 0u) << value;
}

// ---- purge ------------------------------------------------------------------------------

std::string rotated(int day) {
  // Two-digit days make the order of names the order of age, and the 27 characters of a name fit
  // the buffer.
  char b[32];
  std::snprintf(b, sizeof b, "app_2025-01-%02d_10-00-00.log", day);
  return b;
}

class PurgeTest : public LogFolderTest {
 protected:
  void SetUp() override {
    LogFolderTest::SetUp();
    fs::create_directories(dir());
    log::install(log::Config{
        log::Level::debug, {}, {[this](log::Level, std::string_view, const std::string& line) {
          std::lock_guard l(m_);
          purge_lines_.push_back(line.substr(22));
        }}});
  }
  fs::path dir() const { return root_ / "purge"; }
  void touch(const std::string& name) { std::ofstream(dir() / name) << name; }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir())) out.insert(e.path().filename().string());
    return out;
  }
  std::vector<std::string> purge_lines_;
};

// Files the purge never touches, however many rotated files there are.
const char* const kUntouched[] = {"app.log",
                                  "app_old.log",
                                  "app_2024-01-01_10-00-00.log.bak",
                                  "app_2024-01-01_10-00-00.txt",
                                  "other.log",
                                  "app_2024-01-01_10-00-00.logx"};

TEST_F(PurgeTest, KeepsTheNewestRotatedFiles) {
  // With 12 files and a limit of 10, days 1 and 2 go and 3 to 12 stay. With 10 or 3 files, count -
  // 10 is zero or negative, so the conditions below keep everything and expect no lines.
  for (const int count : {12, 10, 3}) {
    SCOPED_TRACE(count);
    fs::remove_all(dir());
    fs::create_directories(dir());
    purge_lines_.clear();
    std::set<std::string> expected;
    // Created newest first, so that listing order is not the age order.
    for (int d = count; d >= 1; --d) {
      touch(rotated(d));
      if (d > count - 10) expected.insert(rotated(d));
    }
    for (const char* n : kUntouched) {
      touch(n);
      expected.insert(n);
    }
    purge_old_logs(dir(), 10);
    EXPECT_EQ(names(), expected);
    std::vector<std::string> want_lines;
    // Deletions are logged oldest first.
    for (int d = 1; d <= count - 10; ++d)
      want_lines.push_back("[zelvio_lib][INFO] [Log] archive purgée: " + rotated(d));
    EXPECT_EQ(purge_lines_, want_lines);
  }
}

// The folder counts as one of the 12 entries, so days 1 and 2 are due. Day 1 fails with EISDIR,
// day 2 is still deleted, and day 3 stays: a failed deletion is not made up for with a newer file,
// and 11 entries remain.
TEST_F(PurgeTest, AFileThatCannotBeDeletedIsReportedAndThePurgeGoesOn) {
  fs::create_directories(dir() / rotated(1));  // a folder by that name: unlink refuses it
  for (int d = 2; d <= 12; ++d) touch(rotated(d));
  purge_old_logs(dir(), 10);
  EXPECT_TRUE(fs::exists(dir() / rotated(1)));
  EXPECT_FALSE(fs::exists(dir() / rotated(2)));
  EXPECT_TRUE(fs::exists(dir() / rotated(3)));
  EXPECT_EQ(purge_lines_,
            (std::vector<std::string>{"[zelvio_lib][WARN] [Log] purge impossible " + rotated(1) +
                                          ": Is a directory (os error 21)",
                                      "[zelvio_lib][INFO] [Log] archive purgée: " + rotated(2)}));
}

TEST_F(PurgeTest, MissingFolderIsSilent) {
  purge_old_logs(root_ / "nowhere", 10);
  EXPECT_TRUE(purge_lines_.empty());
}

// ---- crash handler ----------------------------------------------------------------------

// The child of a death test inherits this fixture's folders, so it is forked, not re-run. The
// application and its threads exist only in the child: a process forked while other threads
// run may find a lock held forever.
class CrashTest : public LogFolderTest {
 protected:
  void SetUp() override {
    // In this style the child goes on from the fork with the same root_. A re-run would have
    // another process number, and so another folder than the one the parent reads.
    GTEST_FLAG_SET(death_test_style, "fast");
    LogFolderTest::SetUp();
  }
  template <class F>
  static void crash_with_log(F crash) {
    host::Builder b;
    // Exit code 0 does not count as a death, so a log that cannot be installed fails the test.
    if (!install_logging(b.app())) std::_Exit(0);
    install_crash_handler();
    crash();
  }
  // Returns each PANIC line without its date and time, followed by the line after it, since the
  // record's text stands on a second line without prefix. A result of exactly two strings
  // therefore means a single record.
  std::vector<std::string> panic_lines() const {
    std::vector<std::string> out;
    const auto text = read_file(log_dir() / "app.log");
    const auto lines = lines_of(text);
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find("PANIC") != std::string::npos) {
        EXPECT_TRUE(std::regex_search(lines[i], kLinePrefix)) << lines[i];
        out.push_back(lines[i].substr(22));
        if (i + 1 < lines.size()) out.push_back(lines[i + 1]);
      }
    return out;
  }
};

TEST_F(CrashTest, FatalSignalIsLoggedOnceThenTheProcessDies) {
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT}) {
    SCOPED_TRACE(sig);
    // Each round starts without a log, or the records of earlier signals would add up. The empty
    // pattern below accepts any output on stderr, so the proof lies in the log.
    fs::remove_all(log_dir());
    EXPECT_DEATH(crash_with_log([&] { ::raise(sig); }), "");
    const char* name = sig == SIGSEGV ? "SIGSEGV" : sig == SIGBUS ? "SIGBUS" : "SIGABRT";
    const char* text = sig == SIGSEGV  ? "Segmentation fault"
                       : sig == SIGBUS ? "Bus error"
                                       : "Aborted";
    EXPECT_EQ(panic_lines(),
              (std::vector<std::string>{
                  std::string("[zelvio_lib][ERROR] PANIC à ") + name + " : " + name + ":", text}));
  }
}

TEST_F(CrashTest, ProcessorFaultNamesTheFaultingAddress) {
  // Readable but not writable, and mapped before the fork, so the child faults at the very address
  // the parent formats below. The raised signals in the test above leave no address in their
  // records.
  void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  // volatile keeps the compiler from dropping the write that causes the fault.
  EXPECT_DEATH(crash_with_log([&] { *static_cast<volatile int*>(page) = 1; }), "");
  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", page);
  EXPECT_EQ(
      panic_lines(),
      (std::vector<std::string>{
          std::string("[zelvio_lib][ERROR] PANIC à SIGSEGV : SIGSEGV at address ") + addr + ":",
          "Segmentation fault"}));
  ::munmap(page, 4096);
}

// An exception that leaves a thread's function ends in std::terminate, which normally aborts.
// SIGABRT by itself is also recorded, so the single record expected here shows that the abort adds
// no second one.
TEST_F(CrashTest, UncaughtExceptionInAThreadIsLoggedOnce) {
  EXPECT_DEATH(
      crash_with_log([&] { std::thread([] { throw std::runtime_error("boom"); }).join(); }), "");
  EXPECT_EQ(panic_lines(), (std::vector<std::string>{
                               "[zelvio_lib][ERROR] PANIC à std::terminate : std::terminate:",
                               "uncaught exception of type std::runtime_error: boom"}));
}

}  // namespace
}  // namespace zv::shell
