/*
 * Checks how command timings are collected and handed out. Runs enter a store shared by the whole
 * process, either through perf_record with explicit time points or through a scoped span that
 * records when it is destroyed. perf_take returns the totals per name as JSON and empties the
 * store, so each test starts by draining it. Explicit time points give exact figures; the span
 * tests sleep and can only check bounds.
 */
#include "zelvio/settings/perf_trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zv::settings {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

class PerfTraceTest : public ::testing::Test {
 protected:
  // Discards runs left by earlier tests, which would otherwise be added to this test's counts.
  void SetUp() override { (void)perf_take(); }
  const PerfClock::time_point t0 = PerfClock::now();
};

TEST_F(PerfTraceTest, OneRunInMillisecondsWithOneDecimal) {
  // The wait runs from start to lock, 500 ms, and the work from lock to end, 734.56 ms. The total
  // of 1234.56 ms is the maximum; one decimal gives 734.6 and 1234.6.
  perf_record("patient_get", t0, t0 + 500ms, t0 + 1234560us);
  EXPECT_EQ(perf_take(), json::parse(R"({"patient_get":{"appels":1,"attente_verrou_ms":500.0,
                                        "max_ms":1234.6,"travail_ms":734.6}})"));
  EXPECT_EQ(perf_take(), json::object());
}

TEST_F(PerfTraceTest, SumsCountsAndMaxPerNameRoundedOnlyWhenWritten) {
  perf_record("home_search", t0, t0 + 200ms, t0 + 1s);
  // Work adds up to 800 + 3000 = 3800 ms, while the wait stays at the first run's 200 ms.
  perf_record("home_search", t0, std::nullopt, t0 + 3s);  // never locked: all work
  for (int i = 0; i < 3; ++i) perf_record("patient_list", t0, t0, t0 + 40us);
  const json j = perf_take();
  EXPECT_EQ(j["home_search"], json::parse(R"({"appels":2,"attente_verrou_ms":200.0,
                                               "max_ms":3000.0,"travail_ms":3800.0})"));
  // 0.04 ms each would write 0.0; their sum is 0.12 ms.
  EXPECT_EQ(j["patient_list"]["travail_ms"], 0.1);
  EXPECT_EQ(j["patient_list"]["appels"], 3);
  // Names in ascending byte order.
  std::vector<std::string> names;
  for (auto& [k, v] : j.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"home_search", "patient_list"}));
}

TEST_F(PerfTraceTest, SpanRecordsOnEveryWayOutAndKeepsTheFirstMark) {
  // The span is destroyed while the exception unwinds the stack, and that has to count as a run
  // too.
  auto throwing = [] {
    perf_span span("throws");
    span.mark_locked();
    throw std::runtime_error("boom");
  };
  EXPECT_THROW(throwing(), std::runtime_error);
  {
    // The block ends the span before perf_take is called; a span still alive would not be in the
    // result.
    auto span = perf_span::start("marked_twice");
    std::this_thread::sleep_for(20ms);
    span.mark_locked();
    std::this_thread::sleep_for(300ms);
    span.mark_locked();
  }
  { PerfTrace unmarked("unmarked"); }

  const json j = perf_take();
  EXPECT_EQ(j["throws"]["appels"], 1);
  const double wait = j["marked_twice"]["attente_verrou_ms"];
  const double work = j["marked_twice"]["travail_ms"];
  EXPECT_GE(wait, 20.0);
  // Had the second mark counted, the wait would be at least 320 ms. The gap between 20 and 250
  // leaves room for a slow scheduler.
  EXPECT_LT(wait, 250.0);  // the second mark, 300 ms later, did not move it
  EXPECT_GE(work, 300.0);
  EXPECT_EQ(j["unmarked"]["attente_verrou_ms"], 0.0);
  EXPECT_EQ(j["unmarked"]["appels"], 1);
}

TEST_F(PerfTraceTest, ConcurrentRunsAreCountedExactlyOnceAcrossTakes) {
  constexpr int kThreads = 4, kRuns = 2000;
  std::atomic<bool> done{false};
  std::uint64_t taken = 0;
  std::thread taker([&] {
    while (!done) {
      json j = perf_take();
      // Looks the name up first because indexing a missing key on a non-const object would insert
      // a null.
      if (j.contains("session_list_by_patient"))
        taken += j["session_list_by_patient"]["appels"].get<std::uint64_t>();
    }
  });
  std::vector<std::thread> runners;
  for (int t = 0; t < kThreads; ++t)
    runners.emplace_back([] {
      for (int i = 0; i < kRuns; ++i) {
        command_timer span("session_list_by_patient");
        span.mark_locked();
      }
    });
  for (auto& r : runners) r.join();
  // Set only after the runners have joined, so the taker competes with them for as long as they
  // record.
  done = true;
  // The join also makes it valid to read the plain counter that the taker thread was changing.
  taker.join();
  // Collects the runs recorded after the taker's last pass. All takes together must give 4 x 2000
  // = 8000, with none lost or counted twice.
  json rest = perf_take();
  if (rest.contains("session_list_by_patient"))
    taken += rest["session_list_by_patient"]["appels"].get<std::uint64_t>();
  EXPECT_EQ(taken, std::uint64_t(kThreads) * kRuns);
}

}  // namespace
}  // namespace zv::settings
