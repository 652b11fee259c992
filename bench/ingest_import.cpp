// Importing 200 JPEGs of 24 megapixels (6000 × 4000) into one session of a real catalogue
// (8 of 600 × 400 with ZELVIO_BENCH_SMOKE): photos per second and the process's peak memory,
// then each stage alone on one file (proxy with its decode, thumbnail, both hashes, row
// insert) so that the batch's time can be set against the sum of its parts.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/host/builder.h"
#include "zelvio/imaging/hashes.h"
#include "zelvio/imaging/jpeg_encode.h"
#include "zelvio/imaging/proxy.h"
#include "zelvio/imaging/thumbnail.h"
#include "zelvio/ingest/import_routine.h"

namespace {

namespace fs = std::filesystem;
using namespace zv;

bool smoke() { return getenv("ZELVIO_BENCH_SMOKE") != nullptr; }
int files() { return smoke() ? 8 : 200; }
std::uint32_t width() { return smoke() ? 600 : 6000; }
std::uint32_t height() { return smoke() ? 400 : 4000; }

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

// One camera-like JPEG, then copies made distinct by bytes after its end (decoders ignore
// them; the content hash does not).
struct Inbox {
  fs::path dir;
  std::vector<std::string> paths;
  Inbox() {
    dir = fs::temp_directory_path() / ("zv-bench-import-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "in");
    std::vector<std::uint8_t> rgb(std::size_t(width()) * height() * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = std::uint8_t((i * 31 + i / 7919) % 253);
    auto jpeg = imaging::encode_jpeg(rgb, width(), height(), 92);
    if (!jpeg) std::abort();
    for (int i = 0; i < files(); ++i) {
      const fs::path p = dir / "in" / ("IMG_" + std::to_string(1000 + i) + ".JPG");
      std::ofstream f(p, std::ios::binary);
      f.write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
      f << i;
      paths.push_back(p.string());
    }
  }
  ~Inbox() { fs::remove_all(dir); }
};

Inbox& inbox() {
  static Inbox box;
  return box;
}

struct Catalogue {
  host::Builder builder;
  catalog::CatalogState state;
  fs::path root;
  explicit Catalogue(const fs::path& r) : root(r) {
    fs::remove_all(root);
    auto m = catalog::CatalogManager::create(catalog::new_catalog_config(root));
    if (!m || !catalog::install_catalog(state, *m)) std::abort();
    auto& db = (*state.inner.lock_ignoring_poison())->conn;
    (void)db.execute("INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'Banc', 'Essai')");
  }
  ~Catalogue() {
    (void)catalog::install_catalog(state, nullptr);
    fs::remove_all(root);
  }
};

void BM_ImportBatch(benchmark::State& state) {
  Inbox& in = inbox();
  // One iteration: a second batch into the same session would be all duplicates.
  Catalogue cat(in.dir / "cat-batch");
  for (auto _ : state) {
    auto r = ingest::import_files(cat.builder.app(), in.paths, "p1", "s1", std::nullopt,
                                  std::nullopt, cat.state);
    if (!r || int(r->size()) != files()) state.SkipWithError("import failed");
  }
  state.counters["photos"] = files();
  state.counters["photos_per_s"] =
      benchmark::Counter(double(files()) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_ImportBatch)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Stage 0: proxy (decode, resize, orientation, encode); 1: thumbnail from the proxy;
// 2: both hashes; 3: one row insert.
void BM_Stage(benchmark::State& state) {
  Inbox& in = inbox();
  const fs::path src = in.paths[0];
  const fs::path proxy = in.dir / "stage-proxy.jpg";
  const fs::path thumb = in.dir / "stage-thumb.jpg";
  (void)imaging::write_proxy_file(src, proxy, 2560, 80, 1, nullptr);
  Catalogue cat(in.dir / "cat-stage");
  auto& db = (*cat.state.inner.lock_ignoring_poison())->conn;
  (void)db.execute("INSERT INTO sessions (id, patient_id, title) VALUES ('s', 'p1', 't')");
  int n = 0;
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(imaging::write_proxy_file(src, proxy, 2560, 80, 1, nullptr));
        break;
      case 1:
        benchmark::DoNotOptimize(imaging::generate_thumbnail(proxy, thumb, 512, 75));
        break;
      case 2:
        benchmark::DoNotOptimize(imaging::compute_raw_content_hash(src));
        benchmark::DoNotOptimize(imaging::compute_proxy_sha256(proxy));
        break;
      default:
        benchmark::DoNotOptimize(db.execute(
            "INSERT INTO photos (id, session_id, proxy_path, thumb_path, width, height) VALUES "
            "(?, 's', 'p', 't', 1, 1)",
            sql::Params{"bench-" + std::to_string(n++)}));
    }
  }
  static const char* names[] = {"proxy", "thumbnail", "hashes", "insert"};
  state.SetLabel(names[state.range(0)]);
}
BENCHMARK(BM_Stage)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
