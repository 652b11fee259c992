/*
 * Runs real shell commands through run_child and spawn_detached and checks what comes back:
 * captured streams, exit code, ending signal, timeout flag and error text. Most tests wrap a
 * script as arguments for "sh", add limits, a folder or variables, and read the result once
 * run_child returns. A detached child hands nothing back, so its tests let it write a file and
 * poll for the content. Scripts that leave a background process behind echo its pid, which the
 * test uses to look for it and to kill it.
 */
#include "zelvio/host/process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono;
using zv::host::ChildOptions;
using zv::host::run_child;

namespace {

// The program name goes to run_child apart from these options, so args starts at "-c" and not at
// "sh". With the default deadline of zero the tests expect no timeout.
ChildOptions shell(const std::string& script, milliseconds deadline = milliseconds(0)) {
  ChildOptions o;
  o.args = {"-c", script};
  o.deadline = deadline;
  return o;
}

// True once the process is gone or a zombie nobody reaps (orphans here go to whatever
// runs as PID 1).
bool ended(pid_t pid) {
  // Up to 100 looks 20 ms apart, so a process still running after about two seconds counts as not
  // ended.
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in parentheses and may itself hold spaces or ')', so the state
    // letter is sought from the last ')'. In "42 (sleep) S 1" it lies two characters further on.
    auto close = text.rfind(')');
    // If the file cannot be opened the pid is gone; an empty read, with no ')' in it, counts the
    // same.
    if (!stat || close == std::string::npos || text.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

TEST(RunChild, CapturesOutputExitCodeEnvironmentAndFolder) {
  std::string tmpl = (fs::path(::testing::TempDir()) / "zv_proc_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  auto o = shell(R"(printf 'out %s|%s|%s' "$ZV_TEST_VAR" "$PWD" "$1"; printf err >&2; exit 3)");
  // After "-c" and the script, the next argument becomes $0 and the one after it $1. "sh"
  // therefore only fills $0, and "one arg" has to arrive as $1 in one piece, space included.
  o.args.push_back("sh");
  o.args.push_back("one arg");
  o.env_set = {{"ZV_TEST_VAR", "valeur é"}};
  o.cwd = tmpl;
  auto r = run_child("sh", o);
  ASSERT_TRUE(r.ok()) << r.error();
  // The temporary folder may lie behind a symbolic link, while a shell that finds no valid PWD
  // works out the folder with links resolved, hence the canonical form.
  EXPECT_EQ(r->out, "out valeur é|" + fs::canonical(tmpl).string() + "|one arg");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->timed_out);

  o.capture_output = false;
  r = run_child("sh", o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->exit_code, 3);
  fs::remove_all(tmpl);

  // Ended by a signal: no exit code.
  r = run_child("sh", shell("kill -TERM $$"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_FALSE(r->timed_out);
}

TEST(RunChild, ReadsLargeOutputOnBothStreams) {
  // Each stream outgrows a usual 64 KiB pipe, and the child returns to stdout after stderr. A
  // reader that drained stdout to its end first would wait for good on a child stalled at a full
  // stderr. The two stdout parts add up to 1000000 + 300000 = 1300000 bytes.
  auto r = run_child("sh", shell("head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2; "
                                 "head -c 300000 /dev/zero"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out.size(), 1300000u);
  EXPECT_EQ(r->err.size(), 700000u);
  EXPECT_EQ(r->exit_code, 0);
}

TEST(RunChild, KilledAtDeadlineWithItsOutputSoFar) {
  const auto start = steady_clock::now();
  // exec puts sleep in the shell's place, so the process running at the deadline is the child
  // itself; the next test covers a grandchild.
  auto r = run_child(
      "sh", shell("echo before; head -c 100000 /dev/zero >&2; exec sleep 30", milliseconds(300)));
  const auto took = steady_clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->out, "before\n");
  EXPECT_EQ(r->err.size(), 100000u);
  // The lower bound shows that the deadline was waited out, the upper one that the 30-second sleep
  // was not.
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, seconds(3));
}

TEST(RunChild, DeadlineEndsWhatTheChildStarted) {
  auto r = run_child("sh", shell("sleep 30 & echo $!; wait", milliseconds(300)));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->timed_out);
  const pid_t grandchild = std::atoi(r->out.c_str());
  ASSERT_GT(grandchild, 0) << r->out;
  // Looked at before the clean-up kill below. The sleep would last 30 seconds by itself, so only
  // the deadline can have ended it by now.
  EXPECT_TRUE(ended(grandchild));
  ::kill(grandchild, SIGKILL);
}

// A background process that inherits the pipes must not hold run_child until it ends.
TEST(RunChild, ReturnsWhenChildExitsThoughADescendantHoldsThePipes) {
  const auto start = steady_clock::now();
  // The deadline is a minute away and the sleep keeps the pipes open for 30 seconds, so a quick
  // return can come neither from a timeout nor from end of file, only from noticing that the child
  // has exited.
  auto r = run_child("sh", shell("echo hi; sleep 30 & echo $!; exit 4", seconds(60)));
  const auto took = steady_clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 4);
  ASSERT_EQ(r->out.rfind("hi\n", 0), 0u) << r->out;
  // Skips the three characters of "hi\n", which the assertion above has shown to be there; atoi
  // then stops at the newline after the pid.
  const pid_t grandchild = std::atoi(r->out.c_str() + 3);
  EXPECT_LT(took, seconds(3));
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
}

// Limits go through another way of starting the child: it must behave as the plain one and
// run under the limits from its first instruction.
TEST(RunChild, LimitedChildRunsUnderItsLimits) {
  std::string tmpl = (fs::path(::testing::TempDir()) / "zv_lim_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // The read has to meet end of input: if it waited for a line, the script would reach its
  // deadline instead of exit 5.
  auto o = shell(R"(ulimit -v; ulimit -t; printf '%s|%s' "$ZV_TEST_VAR" "$PWD"; read x; exit 5)",
                 seconds(20));
  o.env_set = {{"ZV_TEST_VAR", "v"}};
  o.cwd = tmpl;
  // ulimit -v answers in KiB: 512 << 20 bytes divided by 1024 is 524288, the first line expected
  // below.
  o.max_address_space = 512u << 20;
  o.max_cpu_seconds = 7;
  auto r = run_child("sh", o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "524288\n7\nv|" + fs::canonical(tmpl).string());
  EXPECT_EQ(r->exit_code, 5);
  fs::remove_all(tmpl);

  // The CPU limit ends a spinning child long before its deadline.
  o = shell("while :; do :; done", seconds(60));
  o.max_cpu_seconds = 1;
  const auto start = steady_clock::now();
  r = run_child("sh", o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->timed_out);
  // Linux sends SIGXCPU when the soft CPU limit is reached, so the signal tells this ending from a
  // kill at the deadline.
  EXPECT_EQ(r->term_signal, SIGXCPU);
  EXPECT_LT(steady_clock::now() - start, seconds(30));

  // Past the address space, allocations fail instead of growing the child.
  o = shell("exec python3 -c 'bytearray(600 << 20)'");
  // The script asks for 600 MiB under a limit of 256 MiB. Python turns the failed allocation into
  // MemoryError and exits with 1, so the child ends by itself and not by a signal.
  o.max_address_space = 256u << 20;
  r = run_child("sh", o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(r->err.find("MemoryError"), std::string::npos) << r->err;

  for (const char* prog : {"/nonexistent/zv-prog", "zv-no-such-program-on-path"}) {
    ChildOptions missing;
    // A limit is set so that the failed start has to be reported from the limited way of starting,
    // with the same text the plain one gives.
    missing.max_cpu_seconds = 5;
    auto m = run_child(prog, missing);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), "No such file or directory (os error 2)");
  }
}

TEST(Spawn, MissingProgramFailsWithOsErrorText) {
  // One name holds a slash and is used as a path, the other is looked up on PATH; both lookups
  // must end in the same error.
  for (const char* prog : {"/nonexistent/zv-prog", "zv-no-such-program-on-path"}) {
    auto r = run_child(prog, ChildOptions{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    auto d = zv::host::spawn_detached(prog, {"x"});
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), "No such file or directory (os error 2)");
  }
}

TEST(Spawn, DetachedChildRunsWithoutBeingWaitedFor) {
  std::string tmpl = (fs::path(::testing::TempDir()) / "zv_det_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const auto marker = fs::path(tmpl) / "marker";
  const auto start = steady_clock::now();
  auto r = zv::host::spawn_detached(
      "sh", {"-c", "sleep 3; printf \"$ZV_MARK\" > \"$0\"", marker.string()},
      {{"ZV_MARK", "fait"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_LT(steady_clock::now() - start,
            milliseconds(2500));  // the child's sleep was not waited for
  std::string text;
  // Waits up to 30 seconds for content, not for the file to exist: the shell creates the marker
  // before printf writes into it, so it can be seen empty for a moment.
  for (int i = 0; i < 600 && text.empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    std::ifstream in(marker);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(text, "fait");
  fs::remove_all(tmpl);
}

// A listener of ours (opened, as the network code's are, without close-on-exec) must not live on
// in a child: while it does, a server stopped meanwhile cannot take its port again.
TEST(Spawn, AChildHoldsNoneOfOurSockets) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // A number below 3 would be one of the standard streams, which the child has open in its own
  // right, and the probe would then answer "held" for the wrong reason.
  ASSERT_GE(listener, 3);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // $$ is the shell's own pid, so the script looks in its own descriptor table for the number the
  // listener has here.
  const std::string probe = "test -e /proc/$$/fd/" + std::to_string(listener) + " && echo held";
  for (std::uint64_t limit : {std::uint64_t(0), std::uint64_t(512) << 20}) {
    ChildOptions o = shell(probe + " || echo free");
    o.max_address_space = limit;  // the forked path, which sets limits before its exec
    auto r = run_child("sh", o);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, "free\n") << "limit " << limit;
  }
  std::string tmpl = (fs::path(::testing::TempDir()) / "zv_fds_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const auto seen = fs::path(tmpl) / "seen";
  ASSERT_TRUE(zv::host::spawn_detached(
                  "sh", {"-c", probe + " > \"$0\" || echo free > \"$0\"", seen.string()})
                  .ok());
  std::string text;
  for (int i = 0; i < 200 && text.empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(25));
    std::ifstream in(seen);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(text, "free\n") << "detached";
  ::close(listener);
  fs::remove_all(tmpl);
}

}  // namespace
