// The write path of the edit history: one photo_add_edit (tail cut, journal event, history row,
// cursor move, all in one unit) on a catalogue whose photos already hold 200 edits each
// (20 with ZELVIO_BENCH_SMOKE set), as a slider drag sends them. Reports the median latency of
// one call, appending at the end and after an undo (which cuts one row first).
#include "zelvio/catalog/photos/edit_history.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/host/builder.h"

namespace {

namespace fs = std::filesystem;
using namespace zv;
using namespace zv::catalog;

// Builds one catalogue of 50 photos with an equal number of edits each, then times
// photo_add_edit_body call by call and reports the median. The catalogue is made on first use and
// shared by both variants, so edits added by one are still there for the next. A setup error is
// kept as text on the catalogue, and each run checks it before it starts timing.
bool smoke() { return getenv("ZELVIO_BENCH_SMOKE") != nullptr; }
int edits_per_photo() { return smoke() ? 20 : 200; }
constexpr int kPhotos = 50;

struct Catalogue {
  fs::path dir;
  CatalogState state;
  host::Builder builder;
  std::string error;
  // The state drops the catalogue before its folder is deleted. dir is empty if no folder could be
  // made, and the error code keeps remove_all from throwing inside a destructor.
  ~Catalogue() {
    (void)install_catalog(state, nullptr);
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Status fill(Catalogue& c) {
  {
    // The guard lives only in this block, so the catalogue is not still locked when
    // photo_add_edit_body gets the same state further down.
    ZV_TRY(auto g, lock_open_catalog(c.state));
    ZV_TRY_VOID(
        (*g)->conn.exec("INSERT INTO patients (id, nom, prenom) VALUES ('p', 'Banc', "
                        "'Essai'); INSERT INTO sessions (id, patient_id) VALUES ('s', 'p');"));
  }
  for (int p = 0; p < kPhotos; ++p) {
    const std::string id = "photo-" + std::to_string(p);
    {
      ZV_TRY(auto g, lock_open_catalog(c.state));
      ZV_TRY_VOID((*g)->conn.execute("INSERT INTO photos (id, session_id) VALUES (?, 's')", id));
    }
    // Each edit carries a different value, 0.000000, 0.010000, 0.020000 and so on, as a moving
    // slider would give.
    for (int e = 0; e < edits_per_photo(); ++e)
      ZV_TRY_VOID(photo_add_edit_body(c.state, c.builder.app(), id, "adjustment",
                                      std::string("exposure"), std::to_string(e * 0.01)));
  }
  return {};
}

Catalogue& catalogue() {
  static Catalogue c;
  // The lambda runs once, so a failed build is not tried again. Each failing branch uses the comma
  // operator to store the message and then return false.
  static const bool built = [] {
    std::string tmpl = (fs::temp_directory_path() / "zelvio-bench-history-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs the string's own writable
    // buffer.
    if (!mkdtemp(tmpl.data())) return c.error = "cannot make a folder", false;
    c.dir = tmpl;
    auto m = CatalogManager::create(new_catalog_config(c.dir / "Catalogue"));
    if (!m) return c.error = m.error(), false;
    // Must come before fill(), which reaches the catalogue through c.state.
    if (auto r = install_catalog(c.state, *m); !r) return c.error = r.error(), false;
    if (auto r = fill(c); !r) return c.error = r.error(), false;
    return true;
  }();
  (void)built;
  return c;
}

// Reorders us and needs at least one sample. nth_element places only the middle value, which is
// enough here; for an even count it is the upper of the two, such as the third smallest of four.
void report_median(benchmark::State& state, std::vector<double>& us) {
  std::nth_element(us.begin(), us.begin() + long(us.size() / 2), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["rows_per_photo"] = edits_per_photo();
}

void BM_PhotoAddEdit(benchmark::State& state) {
  Catalogue& c = catalogue();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  const bool after_undo = state.range(0) != 0;
  state.SetLabel(after_undo ? "after undo" : "append");
  std::vector<double> us;
  int k = 0;
  for (auto _ : state) {
    // Goes through photo-0 to photo-49 and round again, so the added rows spread evenly over the
    // photos.
    const std::string id = "photo-" + std::to_string(k++ % kPhotos);
    if (after_undo) {
      state.PauseTiming();
      // Undoing one step leaves a row past the cursor for the next add to cut. A photo with 200
      // edits thus goes to 199 and back to 200, while in append mode it gains a row on each visit.
      auto u = photo_undo_adjustments_body(c.state, c.builder.app(), id, 1);
      state.ResumeTiming();
      if (!u) return state.SkipWithError(u.error().c_str());
    }
    // Each call is timed separately because a median needs single samples, and the framework's own
    // loop time gives only an average.
    const auto start = std::chrono::steady_clock::now();
    auto r = photo_add_edit_body(c.state, c.builder.app(), id, "adjustment",
                                 std::string("exposure"), "0.42");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!r) return state.SkipWithError(r.error().c_str());
  }
  report_median(state, us);
}
// Argument 0 is the append variant and 1 the one after an undo.
BENCHMARK(BM_PhotoAddEdit)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
