/*
 * Collects the run times of named commands in one table shared by the whole process. A span takes
 * its times without locking; its destructor hands them to perf_record, which takes the table's
 * lock briefly, and perf_take empties the table for the page.
 */
#include "zelvio/settings/perf_trace.h"

#include <cmath>

#include "zelvio/core/sync.h"
#include "zelvio/settings/commands.h"

namespace zv::settings {
namespace {

Mutex<PerfTable>& table() {
  // Built on first use, which the language makes thread-safe.
  static Mutex<PerfTable> t;
  return t;
}

}  // namespace

perf_span::~perf_span() { perf_record(name_, start_, locked_, PerfClock::now()); }

void perf_span::mark_locked() noexcept {
  if (!locked_) locked_ = PerfClock::now();
}

void perf_record(std::string_view name, PerfClock::time_point start,
                 std::optional<PerfClock::time_point> locked, PerfClock::time_point end) noexcept {
  const auto total = end - start;
  const auto wait = locked ? *locked - start : PerfClock::duration::zero();
  // A 10 ms run locked after 3 ms counts 3 ms wait and 7 ms work; `max` below takes the full 10
  // ms.
  const auto work = std::max(total - wait, PerfClock::duration::zero());
  try {
    auto guard = table().lock();
    if (!guard) return;
    // The table's transparent comparison lets this search run without building a std::string.
    auto it = guard.value()->find(name);
    if (it == guard.value()->end())
      it = guard.value()->emplace(std::string(name), PerfStats{}).first;
    PerfStats& row = it->second;
    row.count += 1;
    row.wait += wait;
    row.work += work;
    row.max = std::max(row.max, total);
  } catch (...) {
    // Out of memory for a new row: the run goes unrecorded rather than failing its command.
  }
}

double perf_ms(PerfClock::duration d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  const double s = double(secs.count()) + double(nanos.count()) / 1e9;
  // For 12.34 ms: 0.01234 s gives 123.4, rounded to 123, answered as 12.3.
  return std::round(s * 10000.0) / 10.0;
}

json perf_table_json(const PerfTable& rows) {
  json out = json::object();
  for (const auto& [name, row] : rows) {
    out[name] = json{{"appels", row.count},
                     {"attente_verrou_ms", perf_ms(row.wait)},
                     {"max_ms", perf_ms(row.max)},
                     {"travail_ms", perf_ms(row.work)}};
  }
  return out;
}

json perf_take() {
  PerfTable rows;
  {
    auto guard = table().lock();
    if (!guard) return json::object();
    // Swapping keeps the lock short: the JSON is built after its release.
    rows.swap(**guard);
  }
  return perf_table_json(rows);
}

namespace {
Result<json> perf_take_cmd(cmd::Ctx&) { return perf_take(); }
}  // namespace

void register_perf_trace_commands(cmd::Registry& r) {
  r.add("perf_take", cmd::Mode::Sync, &perf_take_cmd);
}

}  // namespace zv::settings
