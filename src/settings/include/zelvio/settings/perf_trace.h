// Performance trace: often-called catalogue commands time themselves into one process-wide
// table (calls, time waiting for the catalogue lock, time working after it, longest run), which
// the page collects and empties with perf_take. Nothing is logged or written to disk.
//
//   Result<json> patient_get(cmd::Ctx& c) {
//     settings::perf_span span("patient_get");      // before taking the lock
//     auto guard = state->inner.lock();
//     span.mark_locked();                            // right after it
//     ...                                            // recorded on every way out
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zelvio/core/json.h"

namespace zv::settings {

using PerfClock = std::chrono::steady_clock;

// One row of the table: the runs of one name finished since the last perf_take.
struct PerfStats {
  std::uint64_t count = 0;
  PerfClock::duration wait{};
  PerfClock::duration work{};
  PerfClock::duration max{};
};

using PerfTable = std::map<std::string, PerfStats, std::less<>>;

// One timed run. Starting takes one clock reading and allocates nothing; the run is recorded
// when the span goes out of scope, whichever way the scope is left (an exception included).
// `name` must be static text. Any thread may record; a span belongs to one thread.
class perf_span {
 public:
  explicit perf_span(const char* name) noexcept : name_(name), start_(PerfClock::now()) {}
  static perf_span start(const char* name) noexcept { return perf_span(name); }
  ~perf_span();
  perf_span(const perf_span&) = delete;
  perf_span& operator=(const perf_span&) = delete;

  // Called right after the catalogue lock was obtained; only the first call of a run counts.
  // A run never marked counts its whole time as work.
  void mark_locked() noexcept;

 private:
  const char* name_;
  PerfClock::time_point start_;
  std::optional<PerfClock::time_point> locked_;
};

// The other names under which the same facility is known.
using PerfTrace = perf_span;
using perf_scope = perf_span;
using command_timer = perf_span;

// Adds one finished run to the table. Skipped (silently) when the table's lock is poisoned.
void perf_record(std::string_view name, PerfClock::time_point start,
                 std::optional<PerfClock::time_point> locked, PerfClock::time_point end) noexcept;

// The rows as the page receives them: per name {"appels", "attente_verrou_ms", "max_ms",
// "travail_ms"}, durations in milliseconds with one decimal.
json perf_table_json(const PerfTable& rows);

// Takes every row out of the table and answers them as perf_table_json does; an empty object
// when there is none or the table's lock is poisoned. A run finishing meanwhile is counted in
// this answer or the next, never both.
json perf_take();

// A duration in milliseconds with one decimal, rounded half away from zero.
double perf_ms(PerfClock::duration d);

}  // namespace zv::settings
