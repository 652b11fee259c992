// The command lookup that every call of the page goes through: a name that is found, one that
// is not, and one of the wrong length, with the allocations each lookup makes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "zelvio/cmd/dispatcher.h"

namespace {
std::atomic<std::size_t> g_allocations{0};
}

// Counted global allocation. Kept out of line so that the compiler does not pair an inlined
// malloc() or free() with operator new or delete and warn about a mismatch.

[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) { return ::operator new(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

bool g_failed = false;

void lookup(benchmark::State& state, const std::string& name, bool expect_found) {
  int found = 0;
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    std::string_view n = name;
    benchmark::DoNotOptimize(n);
    found = zv::cmd::find_command(n);
    benchmark::DoNotOptimize(found);
  }
  const std::size_t allocs = g_allocations.load() - before;
  state.counters["allocs_per_lookup"] =
      benchmark::Counter(double(allocs), benchmark::Counter::kAvgIterations);
  if ((found >= 0) != expect_found) {
    g_failed = true;
    state.SkipWithError(("wrong lookup result for " + name).c_str());
  }
}

// 25 names are 16 bytes long; 35 are 20 bytes long, the most of any length.
void BM_FindFound(benchmark::State& s) { lookup(s, "photo_set_rating", true); }
void BM_FindFoundLongest(benchmark::State& s) {
  lookup(s, "photo_navigate_history_with_regeneration", true);
}
// A miss is compared against every name of its length before giving up.
void BM_FindNotFound(benchmark::State& s) { lookup(s, "photo_set_ratinf", false); }
void BM_FindNotFoundBusiestLength(benchmark::State& s) { lookup(s, "zzzz_zzzz_zzzz_zzzz_", false); }
void BM_FindWrongLength(benchmark::State& s) { lookup(s, std::string(41, 'x'), false); }

BENCHMARK(BM_FindFound);
BENCHMARK(BM_FindFoundLongest);
BENCHMARK(BM_FindNotFound);
BENCHMARK(BM_FindNotFoundBusiestLength);
BENCHMARK(BM_FindWrongLength);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
