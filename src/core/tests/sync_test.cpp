#include "zelvio/core/sync.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace {

TEST(Mutex, ExceptionWhileHeldPoisonsIt) {
  zv::Mutex<std::string> m("start");
  std::thread worker([&] {
    try {
      auto g = m.lock();
      ASSERT_TRUE(g.ok());
      **g = "half-written";
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
  });
  worker.join();

  EXPECT_TRUE(m.is_poisoned());
  auto again = m.lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");

  // The value is still there for those who accept it as it was left.
  auto g = m.lock_ignoring_poison();
  EXPECT_EQ(*g, "half-written");
  *g = "repaired";
  EXPECT_EQ(*g.get(), "repaired");
}

TEST(Mutex, NormalExitAndHandledExceptionsDoNotPoison) {
  zv::Mutex<int> m(1);
  {
    auto g = m.lock();
    ASSERT_TRUE(g.ok());
    **g = 2;
  }
  {
    auto g = m.lock();
    ASSERT_TRUE(g.ok());
    // Caught before the guard's scope ends: the holder did not fail.
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  // A guard taken during unwinding (in a destructor) is not poisoned by that exception.
  struct TakesLock {
    zv::Mutex<int>& m;
    ~TakesLock() {
      auto g = m.lock_ignoring_poison();
      *g = 3;
    }
  };
  try {
    TakesLock t{m};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  auto g = m.lock();
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(**g, 3);
}

TEST(Mutex, SerialisesWriters) {
  zv::Mutex<long> m(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) ++*m.lock_ignoring_poison();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(*m.lock_ignoring_poison(), 80000);
}

}  // namespace
