/*
 * Checks with real sleeps and clock readings that a poked action waits for quiet, runs once, and
 * is dropped when its owner ends first.
 */
#include "zelvio/core/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace std::chrono;

namespace {

TEST(WhenQuiet, RunsOnceAQuietTimeAfterTheLastPokeAndAgainAfterTheNext) {
  std::mutex m;
  std::atomic<int> runs{0};
  steady_clock::time_point ran_at{};
  zv::WhenQuiet quiet(milliseconds(1000), [&] {
    std::lock_guard l(m);
    ran_at = steady_clock::now();
    ++runs;
  });
  steady_clock::time_point last_poke{};
  for (int i = 0; i < 20; ++i) {  // pokes for about 400 ms, each well inside the quiet time
    // Taken before the poke, so the measured gap cannot come out shorter than the real one.
    last_poke = steady_clock::now();
    quiet.poke();
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(runs.load(), 0);
  const auto deadline = steady_clock::now() + seconds(10);
  while (runs.load() == 0 && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(runs.load(), 1);
  {
    std::lock_guard l(m);
    EXPECT_GE(ran_at - last_poke, milliseconds(1000));
  }
  // Longer than the quiet time of 1000 ms, so a second run owed to the earlier pokes would show.
  std::this_thread::sleep_for(milliseconds(1300));
  EXPECT_EQ(runs.load(), 1);  // nothing poked since

  quiet.poke();
  while (runs.load() == 1 && steady_clock::now() < deadline + seconds(5))
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(runs.load(), 2);
}

TEST(WhenQuiet, EndsWithoutRunningWhatIsStillWaiting) {
  std::atomic<int> runs{0};
  {
    // The counter is declared outside the block, so it outlives quiet and can be read after its
    // destructor.
    zv::WhenQuiet quiet(seconds(30), [&] { ++runs; });
    quiet.poke();
  }
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
