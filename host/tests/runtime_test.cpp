#include "zelvio/host/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <thread>

using namespace std::chrono;
using zv::host::Runtime;

namespace {

void wait_for(const std::function<bool()>& pred) {
  const auto deadline = steady_clock::now() + seconds(30);
  while (!pred() && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
}

// Posts `jobs` jobs held at a gate through `post`, waits until `limit` run at once, checks no
// more do, lets them go and answers the most seen running together.
int gated_peak(const std::function<void(std::function<void()>)>& post, int jobs, int limit) {
  std::atomic<int> running{0}, most{0}, done{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (int i = 0; i < jobs; ++i)
    post([&, gate] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      gate.wait();
      --running;
      ++done;
    });
  wait_for([&] { return running.load() == limit; });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(running.load(), limit);
  release.set_value();
  wait_for([&] { return done.load() == jobs; });
  EXPECT_EQ(done.load(), jobs);
  return most.load();
}

TEST(Runtime, BlockingThreadsAreMadeAsWorkNeedsThemUpToTheLimit) {
  Runtime rt(2, 8);
  EXPECT_EQ(rt.blocking_threads(), 0u);

  // One job at a time needs one thread, once the thread is back waiting before the next.
  for (int i = 0; i < 5; ++i) {
    auto f = rt.spawn_blocking([i] { return i * 2; });
    ASSERT_EQ(f.get().value(), i * 2);
    wait_for([&] { return rt.idle_blocking_threads() == rt.blocking_threads(); });
  }
  EXPECT_EQ(rt.blocking_threads(), 1u);

  // Twenty jobs held at a gate: eight run at once, never a ninth, and all run once let go.
  EXPECT_EQ(
      gated_peak([&](std::function<void()> job) { rt.spawn_blocking_detached(std::move(job)); }, 20,
                 8),
      8);
  EXPECT_EQ(rt.blocking_threads(), 8u);
}

std::size_t process_threads() {
  return std::size_t(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                   std::filesystem::directory_iterator()));
}

TEST(Runtime, TaskThreadsAreMadeAsTasksNeedThemUpToTheLimit) {
  const std::size_t before = process_threads();
  Runtime rt(4, 1);
  EXPECT_EQ(process_threads(), before);
  std::promise<void> ran;
  rt.spawn([&] { ran.set_value(); });
  ran.get_future().wait();
  EXPECT_EQ(process_threads(), before + 1);

  // Tasks that wait: each gets a thread of its own up to four, the others wait their turn.
  EXPECT_EQ(gated_peak([&](std::function<void()> job) { rt.spawn(std::move(job)); }, 6, 4), 4);
  EXPECT_EQ(process_threads(), before + 4);
}

TEST(Runtime, DestructionRunsWhatIsQueued) {
  std::atomic<int> done{0};
  {
    Runtime rt(1, 2);
    for (int i = 0; i < 10; ++i)
      rt.spawn_blocking_detached([&] {
        std::this_thread::sleep_for(milliseconds(5));
        ++done;
      });
  }
  EXPECT_EQ(done.load(), 10);
}

}  // namespace
