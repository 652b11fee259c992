// The grid of a session and the refresh of chosen photos: photo_list_by_session over a session
// of 2,000 photos and photo_get_by_ids for 500 ids (a tenth of both with ZELVIO_BENCH_SMOKE),
// on a catalogue that also holds other patients' photos. Each benchmark reports the median
// latency of one call. The photos lack nothing, so the listing repairs no file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zelvio/catalog/photos/photo_record_ops.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/host/builder.h"
#include "zelvio/settings/proxy_settings.h"

namespace {

namespace fs = std::filesystem;
using namespace zv;
using namespace zv::catalog;

// Both benchmarks read one temporary catalogue, built on first use. catalogue() makes its folder,
// fills the database through fill and installs the manager in the shared state; a failure on the
// way is kept as text in Catalogue::error. run_median skips the benchmark with that text, or times
// the call it was given, for which an empty string means success. The environment variable is read
// anew on each call and must not change during a run, since the fill and the size checks have to
// agree.
bool smoke() { return getenv("ZELVIO_BENCH_SMOKE") != nullptr; }
int session_photos() { return smoke() ? 200 : 2'000; }
int requested_ids() { return smoke() ? 50 : 500; }
constexpr int kOtherSessions = 50;
constexpr int kPhotosPerOtherSession = 40;

// A function-local static, so the destructor runs at program exit. Its body clears state first:
// members die after the body, so state would otherwise still hold the manager while the folder is
// deleted.
struct Catalogue {
  fs::path dir;
  CatalogState state;
  host::Builder builder;
  std::vector<std::string> ids;  // of the big session
  std::string error;
  ~Catalogue() {
    *state.inner.lock_ignoring_poison() = nullptr;
    std::error_code ec;
    // dir is empty unless the folder was made; ec keeps remove_all from throwing inside a
    // destructor.
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// All rows go in under one transaction with the commit last, so an error on the way returns before
// it. Referenced rows come first, such as patients before sessions and sessions before photos.
Status fill(sql::Db& db, std::vector<std::string>& ids) {
  ZV_TRY(auto tx, db.transaction(sql::TxKind::Immediate));
  ZV_TRY_VOID(
      db.exec("INSERT INTO patients (id, nom, prenom) VALUES ('p0', 'Martin', 'Léa'), "
              "('p1', 'Durand', 'Hugo');"
              "INSERT INTO custom_labels (id, label_text) VALUES ('l1', 'Face'), ('l2', 'Profil');"
              "INSERT INTO shooting_scenarios (id, name) VALUES ('sc', 'Bilan');"
              "INSERT INTO shooting_scenario_steps (id, scenario_id, name, position) VALUES "
              "('st0', 'sc', 'Face', 0), ('st1', 'sc', 'Sourire', 1);"
              "INSERT INTO hashtags (id, label) VALUES ('h1', 'contrôle');"));
  ZV_TRY(auto session,
         db.prepare("INSERT INTO sessions (id, patient_id, title) VALUES (?1, ?2, 'Séance')"));
  ZV_TRY(
      auto photo,
      db.prepare(
          "INSERT INTO photos (id, session_id, raw_path, proxy_path, thumb_path, "
          "original_filename, "
          "mime_type, byte_size, width, height, original_width, original_height, captured_at_exif, "
          "created_at, exif_json, label_id, scenario_step_id, notes, cached_thumbnail_path, "
          "rating) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'image/x-canon-cr2', 25000000, 1920, 1280, 6000, 4000, "
          "?7, "
          "?8, ?9, ?10, ?11, ?12, ?13, ?14)"));
  ZV_TRY(auto tag,
         db.prepare("INSERT INTO photo_hashtags (photo_id, hashtag_id) VALUES (?1, 'h1')"));
  const std::string exif =
      R"({"orientation":1,"dateTimeOriginal":"2024-03-05T10:00:00","make":"Canon","model":"EOS R6","iso":200})";
  auto add_session = [&](const std::string& sid, const std::string& pid, int count,
                         bool keep) -> Status {
    session.reset();
    ZV_TRY_VOID(session.bind_all({sid, pid}));
    ZV_TRY_VOID(session.step());
    for (int k = 0; k < count; ++k) {
      const std::string id = sid + "-photo-" + std::to_string(k);
      const std::string base = "media/patients/" + pid + "/sessions/" + sid;
      char when[32];
      // One second per photo, with the hour fixed at 10: k = 1999 gives 2024-03-01 10:33:19, and k
      // = 3600 would start the next day. No two photos of a session share a time.
      snprintf(when, sizeof when, "2024-03-%02d 10:%02d:%02d", 1 + k / 3600 % 28, k / 60 % 60,
               k % 60);
      photo.reset();
      // The order must match ?1 to ?14. The moduli mix present and absent values: of 2,000 photos,
      // 200 have no captured_at_exif and 500 have a cached_thumbnail_path. The paths are text
      // alone; no file is written for them here.
      ZV_TRY_VOID(photo.bind_all(
          {id, sid, base + "/raw/" + id + ".cr2", base + "/proxy/" + id + ".jpg",
           base + "/thumbs/" + id + ".jpg", "IMG_" + std::to_string(k) + ".CR2",
           k % 10 == 0 ? sql::Value() : sql::Value(when), when, exif,
           k % 3 == 0 ? sql::Value("l1") : sql::Value(), k % 2 ? sql::Value("st1") : sql::Value(),
           k % 7 == 0 ? sql::Value("à revoir") : sql::Value(),
           k % 4 == 0 ? sql::Value(id + "_edit.jpg") : sql::Value(), k % 6}));
      ZV_TRY_VOID(photo.step());
      if (k % 5 == 0) {
        tag.reset();
        ZV_TRY_VOID(tag.bind_all({id}));
        ZV_TRY_VOID(tag.step());
      }
      if (keep) ids.push_back(id);
    }
    return {};
  };
  ZV_TRY_VOID(add_session("big", "p0", session_photos(), true));
  for (int s = 0; s < kOtherSessions; ++s)
    ZV_TRY_VOID(add_session("other-" + std::to_string(s), "p1", kPhotosPerOtherSession, false));
  return tx.commit();
}

Catalogue& catalogue() {
  static Catalogue c;
  // Runs once, after c exists. Each failure uses the comma operator to store the text and then
  // yield false; run_median looks at c.error, not at built.
  static const bool built = [] {
    std::string tmpl = (fs::temp_directory_path() / "zelvio-bench-photos-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return c.error = "cannot make a folder", false;
    c.dir = tmpl;
    // Set before the settings are written and the manager is created, so that a lookup of these
    // variables there finds the temporary folder.
    setenv("ProgramData", (c.dir / "ProgramData").c_str(), 1);
    setenv("XDG_CACHE_HOME", (c.dir / "cache").c_str(), 1);
    if (auto r = settings::write_proxy_settings(settings::ProxyConfig{}); !r)
      return c.error = r.error(), false;
    auto m = CatalogManager::create(new_catalog_config(c.dir / "cat"));
    if (!m) return c.error = m.error(), false;
    if (auto r = fill((*m)->conn, c.ids); !r) return c.error = r.error(), false;
    if (auto r = install_catalog(c.state, *m); !r) return c.error = r.error(), false;
    return true;
  }();
  (void)built;
  return c;
}

// Runs `call` once per iteration and reports the median of the calls' durations.
template <class F>
void run_median(benchmark::State& state, F&& call) {
  Catalogue& c = catalogue();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string error = call(c);
    // The time covers all of the lambda: the query, the size check and the release of the result,
    // and for the ids benchmark also the building of the id list.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!error.empty()) return state.SkipWithError(error.c_str());
  }
  // For an even count this takes the upper of the two middle values: with 4 samples, index 2.
  std::nth_element(ms.begin(), ms.begin() + long(ms.size() / 2), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
}

void BM_PhotoListBySession(benchmark::State& state) {
  state.counters["photos"] = session_photos();
  run_median(state, [](Catalogue& c) {
    auto r = photo_list_by_session(c.builder.app(), c.state, "big");
    if (!r) return r.error();
    return r->size() == std::size_t(session_photos()) ? std::string() : std::string("short list");
  });
}
BENCHMARK(BM_PhotoListBySession)->Unit(benchmark::kMillisecond);

void BM_PhotoGetByIds(benchmark::State& state) {
  state.counters["ids"] = requested_ids();
  run_median(state, [](Catalogue& c) {
    // Every fourth photo of the session, as a selection in the grid would be.
    std::vector<std::string> ids;
    // Step 4 over 2,000 ids gives exactly 500, and over 200 exactly 50. Since k is a multiple of
    // 4, each chosen photo has a cached_thumbnail_path and none has a scenario_step_id.
    for (std::size_t k = 0; ids.size() < std::size_t(requested_ids()) && k < c.ids.size(); k += 4)
      ids.push_back(c.ids[k]);
    auto r = photo_get_by_ids(c.builder.app(), c.state, ids);
    if (!r) return r.error();
    return r->size() == ids.size() ? std::string() : std::string("short list");
  });
}
BENCHMARK(BM_PhotoGetByIds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
