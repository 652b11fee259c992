/*
 * Checks that one caller's blocking jobs stop at kWaitingShare running at once, while another
 * caller's job still starts straight away. Every job of caller 1 parks on a shared future, so the
 * count of running jobs holds still until the test opens the gate and waits for them all.
 */
#include "zelvio/host/waiting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "zelvio/host/builder.h"

using namespace std::chrono;
using namespace zv::host;

namespace {

void wait_for(const std::function<bool()>& pred) {
  // The deadline makes a failed condition end in a failed expectation, not a hang.
  const auto deadline = steady_clock::now() + seconds(30);
  while (!pred() && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
}

TEST(Waiting, OneCallerHoldsItsShareAndAnotherStartsAtOnce) {
  // Kept to the end of the program: the tasks' last steps still hold the application.
  static Builder builder;
  const App app = builder.app();
  constexpr int jobs = int(kWaitingShare) + 20;
  std::atomic<int> running{0}, done{0};
  std::mutex m;
  std::vector<int> started;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (int i = 0; i < jobs; ++i)
    spawn_waiting(app, 1, [&, gate, i] {
      {
        std::lock_guard l(m);
        started.push_back(i);
      }
      ++running;
      gate.wait();
      --running;
      ++done;
    });
  wait_for([&] { return running.load() == int(kWaitingShare); });
  // Gives a job beyond the share time to start wrongly before the count is read again.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(running.load(), int(kWaitingShare));

  std::promise<void> other;
  spawn_waiting(app, 2, [&] { other.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(seconds(5)), std::future_status::ready);

  release.set_value();
  wait_for([&] { return done.load() == jobs; });
  ASSERT_EQ(done.load(), jobs);
  // Those past the share started only as the caller's own ended.
  std::lock_guard l(m);
  // With a share of 4, positions 4 onward must hold only jobs 4 to 23.
  EXPECT_TRUE(std::all_of(started.begin() + kWaitingShare, started.end(),
                          [](int i) { return i >= int(kWaitingShare); }));
}

}  // namespace
