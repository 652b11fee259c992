/*
 * Plays first and later launches of a program within one process, each as its own SingleInstance
 * under a shared name. The first acquire answers true; a later one answers false and its arguments
 * and folder go to the first one's callback. Launches are collected under a mutex, and the tests
 * wait for the number they expect before reading them. XDG_RUNTIME_DIR, where the socket appears,
 * points to a fresh folder for each test, so registrations do not meet those of another test or of
 * a running program.
 */
#include "zelvio/host/single_instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

namespace fs = std::filesystem;
using zv::host::SecondLaunch;
using zv::host::SingleInstance;

namespace {

// Launches handed to a first instance, waited for with a bound.
struct Inbox {
  // Guards got, which the callback fills while the test waits on cv.
  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondLaunch> got;

  // The returned function keeps a bare pointer to this inbox, so the inbox must outlive the
  // instance that holds it. The tests declare it before the instance, which makes it the later one
  // to be destroyed.
  std::function<void(SecondLaunch)> callback() {
    return [this](SecondLaunch s) {
      std::lock_guard l(m);
      got.push_back(std::move(s));
      cv.notify_all();
    };
  }
  // Launches that came before the call count too. False means that five seconds passed with fewer
  // than n.
  bool wait_for(std::size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stays empty if the variable was unset, so TearDown can tell that from an empty value and put
    // each back as it was.
    if (const char* v = ::getenv("XDG_RUNTIME_DIR")) saved_ = v;
    std::string tmpl = (fs::path(::testing::TempDir()) / "zv_si_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::optional<std::string> saved_;
};

TEST_F(SingleInstanceTest, SecondLaunchHandsOverArgumentsAndFolder) {
  Inbox inbox;
  SingleInstance first("zelvio-test");
  auto a = first.acquire({"zelvio"}, "/", inbox.callback());
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(*a);
  EXPECT_TRUE(fs::exists(dir_ / "zelvio-test.sock"));

  // Spaces, URL signs and a non-ASCII letter would show a hand-over that splits or re-encodes its
  // arguments.
  const std::vector<std::string> argv = {"zelvio", "zelvio://open?patient=p 1", "dossier é.zcase"};
  SingleInstance second("zelvio-test");
  bool called = false;
  auto b = second.acquire(argv, "/home/someone/work", [&](SecondLaunch) { called = true; });
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_FALSE(*b);
  // Both instances live in this test process, so the holder's pid is our own.
  EXPECT_EQ(second.running_pid(), long(::getpid()));
  EXPECT_EQ(second.socket_path(), dir_ / "zelvio-test.sock");

  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].argv, argv);
  EXPECT_EQ(inbox.got[0].cwd, "/home/someone/work");
  EXPECT_FALSE(called);

  // Another name is another registration.
  SingleInstance other("zelvio-other");
  auto c = other.acquire({"x"}, "/", nullptr);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(*c);
}

TEST_F(SingleInstanceTest, ReleaseLetsANewInstanceBeFirstAndReacquireTakesItBack) {
  Inbox first_inbox, next_inbox;
  SingleInstance first("zelvio-test");
  ASSERT_TRUE(first.acquire({"zelvio"}, "/", first_inbox.callback()).value());

  first.release();
  EXPECT_FALSE(fs::exists(dir_ / "zelvio-test.sock"));
  {
    // Lives only inside this block: its destruction gives the registration up, without which the
    // reacquire after the block would fail like the one inside it.
    SingleInstance next("zelvio-test");
    auto r = next.acquire({"zelvio"}, "/", next_inbox.callback());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(*r);
    // While another holds it, the old one cannot take it back.
    auto back = first.reacquire();
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error(), "another instance took the registration");
  }

  // The restart failed and the other is gone: take the registration back; launches reach us.
  ASSERT_TRUE(first.reacquire().ok());
  // reacquire takes no callback, so this launch also checks that the one first given to acquire is
  // still in use.
  SingleInstance later("zelvio-test");
  auto r = later.acquire({"zelvio", "again"}, "/tmp", nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(*r);
  ASSERT_TRUE(first_inbox.wait_for(1));
  EXPECT_EQ(first_inbox.got[0].argv, (std::vector<std::string>{"zelvio", "again"}));
  EXPECT_TRUE(next_inbox.got.empty());
}

TEST_F(SingleInstanceTest, SeveralLaunchesInTurn) {
  Inbox inbox;
  SingleInstance first("zelvio-test");
  ASSERT_TRUE(first.acquire({"zelvio"}, "/", inbox.callback()).value());
  for (int i = 0; i < 5; ++i) {
    // Each later instance is destroyed before the next is made, and neither its refusal nor its
    // end may disturb the holder.
    SingleInstance n("zelvio-test");
    auto r = n.acquire({"zelvio", std::to_string(i)}, "/", nullptr);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(*r);
  }
  // Once five have arrived no more are due, so the loop below can read got without the lock. It
  // also checks that they came in launch order.
  ASSERT_TRUE(inbox.wait_for(5));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(inbox.got[std::size_t(i)].argv[1], std::to_string(i));
}

}  // namespace
