// Geometry on a real catalogue: the quarter turn of a photo, which holds the catalogue lock for
// the whole rewrite of its proxy (2048 and 4096 px on the longer side; 256 and 512 with
// ZELVIO_BENCH_SMOKE), and the replay of a photo's 200-row history (20) for its thumbnail.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "zelvio/catalog/geometry/geometry_ops.h"
#include "zelvio/catalog/progressive_thumbnails/thumbnail_replay.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/host/builder.h"
#include "zelvio/imaging/jpeg_encode.h"

namespace {

namespace fs = std::filesystem;
using namespace zv;

// Measures one catalogue write and one catalogue read on a temporary catalogue built once per
// process. catalogue() makes the folder, installs the catalogue and calls fill(), which adds two
// photos with proxies for the turns and one photo with a long history for the replay. A failed
// build leaves its message in the shared object, and each benchmark checks it before touching the
// state. The smoke setting must be read alike by fill() and the benchmarks, because photo ids
// contain the picture size.
bool smoke() { return getenv("ZELVIO_BENCH_SMOKE") != nullptr; }

struct Catalogue {
  fs::path dir;
  catalog::CatalogState state;
  host::Builder builder;
  std::string error;
  // The null catalogue is installed before the folder is deleted, so the state no longer refers to
  // the one whose files are going. The error_code overload keeps a failed removal from throwing
  // out of a destructor.
  ~Catalogue() {
    (void)catalog::install_catalog(state, nullptr);
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  Status exec(const std::string& sql, const sql::Params& p = {}) {
    ZV_TRY(auto g, catalog::lock_open_catalog(state));
    ZV_TRY(auto n, (*g)->conn.execute(sql, p));
    (void)n;
    return {};
  }
};

Status write_proxy(const fs::path& p, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
  // A repeatable pattern with values from 0 to 250. The i / 977 term shifts it slowly so that it
  // does not simply repeat every 251 bytes: byte 977 gets (30287 + 1) % 251 = 168, where the first
  // term alone would give 167.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = std::uint8_t((i * 31 + i / 977) % 251);
  ZV_TRY(auto jpeg, imaging::encode_jpeg(rgb, w, h, 90));
  fs::create_directories(p.parent_path());
  return imaging::write_file_bytes(p, jpeg);
}

Status fill(Catalogue& c) {
  ZV_TRY_VOID(c.exec("INSERT INTO patients (id, nom, prenom) VALUES ('p', 'Banc', 'Essai')"));
  ZV_TRY_VOID(c.exec("INSERT INTO sessions (id, patient_id) VALUES ('s', 'p')"));
  // Pictures are 4:3, so 2048 goes with 1536 and 4096 with 3072. The row stores the path relative
  // to the Catalogue folder, while the file is written under the full one.
  for (std::uint32_t side : {smoke() ? 256u : 2048u, smoke() ? 512u : 4096u}) {
    const std::string id = "turn" + std::to_string(side);
    const std::string rel = "media/p/" + id + ".jpg";
    ZV_TRY_VOID(write_proxy(c.dir / "Catalogue" / rel, side, side * 3 / 4));
    ZV_TRY_VOID(
        c.exec("INSERT INTO photos (id, session_id, proxy_path, width, height) "
               "VALUES (?, 's', ?, ?, ?)",
               {id, rel, std::int64_t(side), std::int64_t(side * 3 / 4)}));
  }
  ZV_TRY_VOID(c.exec("INSERT INTO photos (id, session_id) VALUES ('replay', 's')"));
  const int rows = smoke() ? 20 : 200;
  for (int i = 0; i < rows; ++i) {
    // Every ten rows hold six exposure steps and one each of crop, rotation, preset and levels, so
    // 200 rows carry 120 exposures and 20 of each other kind. Row 13 is a crop and row 19 a levels
    // edit, which keeps the type "adjustment".
    std::string type = "adjustment", path = "exposure", value = std::to_string(i * 0.01);
    if (i % 10 == 3)
      type = "crop", path = "crop", value = R"({"x":10,"y":20,"width":300,"height":200})";
    if (i % 10 == 5) type = "rotation", path = "rotation", value = "1.5";
    if (i % 10 == 7)
      type = "preset", path = "preset", value = R"({"contrast":5,"hsl":{"reds":{"hue":3}}})";
    if (i % 10 == 9) path = "levels.rgb.inBlack", value = "12";
    const char* category = type == "crop"       ? "destructive"
                           : type == "rotation" ? "transform"
                                                : "adjustment";
    ZV_TRY_VOID(
        c.exec("INSERT INTO photo_adjustments_history (photo_id, parameter_path, "
               "parameter_value, sequence, edit_type, edit_category) "
               "VALUES ('replay', ?, ?, ?, ?, ?)",
               {path, value, std::int64_t(i), type, std::string(category)}));
  }
  // Sequences count from 0, so the last row is rows - 1: 199, or 19 in a smoke run.
  return c.exec("UPDATE photos SET current_sequence = ? WHERE id = 'replay'",
                {std::int64_t(rows - 1)});
}

Catalogue& catalogue() {
  static Catalogue c;
  // The static initialiser runs the build on the first call and not again, even after a failure.
  // Each failing branch uses the comma operator to store the message and then return false.
  static const bool built = [] {
    std::string tmpl = (fs::temp_directory_path() / "zelvio-bench-geometry-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real folder name afterwards.
    if (!mkdtemp(tmpl.data())) return c.error = "cannot make a folder", false;
    c.dir = tmpl;
    auto m = catalog::CatalogManager::create(catalog::new_catalog_config(c.dir / "Catalogue"));
    if (!m) return c.error = m.error(), false;
    if (auto r = catalog::install_catalog(c.state, *m); !r) return c.error = r.error(), false;
    if (auto r = fill(c); !r) return c.error = r.error(), false;
    return true;
  }();
  (void)built;
  return c;
}

void BM_QuarterTurn(benchmark::State& state) {
  Catalogue& c = catalogue();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  const auto side = std::uint32_t(state.range(0));
  // Dividing by 8 maps the registered sizes to the smoke ids: 2048 to turn256 and 4096 to turn512.
  const std::string id = "turn" + std::to_string(smoke() ? side / 8 : side);
  for (auto _ : state) {
    // Nothing restores the photo between iterations, so each turn starts from what the previous
    // one left.
    auto r = geometry::photo_rotate_orientation(c.state, c.builder.app(), id, "right", true);
    if (!r) return state.SkipWithError(r.error().c_str());
  }
  state.SetLabel(std::to_string(smoke() ? side / 8 : side) + " px");
}
BENCHMARK(BM_QuarterTurn)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReplayHistory(benchmark::State& state) {
  Catalogue& c = catalogue();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  for (auto _ : state) {
    // The guard has to outlive both loads, which use its connection. Taking the lock is part of
    // the time measured.
    auto g = catalog::lock_open_catalog(c.state);
    if (!g) return state.SkipWithError(g.error().c_str());
    auto a = progressive_thumbnails::load_thumbnail_adjustments((**g)->conn, "replay");
    auto t = progressive_thumbnails::load_thumbnail_transforms((**g)->conn, "replay");
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(t);
  }
  state.SetLabel(std::to_string(smoke() ? 20 : 200) + " rows");
}
BENCHMARK(BM_ReplayHistory)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
