// The catalogue's statistics on a large catalogue (2,000 patients, 20,000 sessions, 200,000
// photos), and the catalogue copy's throughput against `cp -r` of the same tree on the same
// disk. The catalogue is generated once per run in a temporary folder; with ZELVIO_BENCH_SMOKE
// set, a hundredth of it and a small tree, so that the smoke pass stays quick.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/host/builder.h"

namespace {

namespace fs = std::filesystem;
using zv::catalog::CatalogState;

// Builds one catalogue database and a media tree in a temporary folder, then times the statistics
// on it and a full copy against cp -r. Both benchmarks get the data from fixture(), which builds
// it on first use and keeps a setup error as text for them to report. Photo rows and media files
// are generated independently: the rows are the load for the statistics, the files supply most of
// the bytes for the copy. A failure sets a shared flag that main turns into the exit status.
struct Sizes {
  int patients, sessions_per_patient, photos_per_session;
  int media_files;
  std::size_t media_file_bytes;
};

Sizes sizes() {
  // The smoke sizes give 20 × 10 × 10 = 2,000 photo rows and 24 files of 64 KiB, 1.5 MiB in all.
  // The full sizes give 200,000 rows and 1,000 files of 256 KiB, about 262 MB.
  if (std::getenv("ZELVIO_BENCH_SMOKE")) return {20, 10, 10, 24, 64 * 1024};
  return {2000, 10, 10, 1000, 256 * 1024};
}

bool g_failed = false;

// SkipWithError marks the benchmark in the report but does not change the exit status; the flag
// does that.
void fail_bench(benchmark::State& state, const std::string& what) {
  g_failed = true;
  state.SkipWithError(what.c_str());
}

// One generated catalogue for the whole run, removed at exit.
struct Fixture {
  fs::path dir;
  fs::path root;
  zv::host::Builder builder;
  // Initialized from builder, so it has to stay declared after it.
  zv::host::App app = builder.app();
  std::shared_ptr<CatalogState> state = std::make_shared<CatalogState>();
  std::uint64_t tree_bytes = 0;
  std::string error;

  // Errors are kept in the error member instead of being thrown. An early return leaves the later
  // steps undone, with no catalogue installed in state, so users of the fixture must check error
  // first.
  Fixture() {
    dir = fs::temp_directory_path() / fmt::format("zv-bench-catalog-{}", ::getpid());
    fs::remove_all(dir);
    root = dir / "source";
    app.manage(state);
    auto m = zv::catalog::CatalogManager::create(zv::catalog::new_catalog_config(root));
    if (!m) {
      error = m.error();
      return;
    }
    auto filled = fill(m.value()->conn);
    if (!filled) {
      error = filled.error();
      return;
    }
    write_media();
    (void)zv::catalog::install_catalog(*state, m.value());
  }
  // The state is given a null catalogue before the folder that holds the database is deleted.
  ~Fixture() {
    (void)zv::catalog::install_catalog(*state, nullptr);
    fs::remove_all(dir);
  }

  zv::Status fill(zv::sql::Db& db) {
    const Sizes s = sizes();
    // All rows go into one transaction, so the 222,000 inserts of a full run share a single
    // commit. A failing statement returns before that commit is reached.
    ZV_TRY(auto tx, db.transaction(zv::sql::TxKind::Immediate));
    ZV_TRY(auto patient, db.prepare("INSERT INTO patients (id, nom, prenom, sync_status) VALUES "
                                    "(?1, ?2, ?3, 'synced')"));
    ZV_TRY(auto session, db.prepare("INSERT INTO sessions (id, patient_id, title, sync_status) "
                                    "VALUES (?1, ?2, 'Bilan', 'synced')"));
    ZV_TRY(auto photo, db.prepare("INSERT INTO photos (id, session_id, raw_path, proxy_path, "
                                  "thumb_path, original_filename, sync_status) VALUES (?1, ?2, "
                                  "?3, ?4, ?5, ?6, 'synced')"));
    // Each statement is prepared once and reused for many rows, so it is reset before new values
    // are bound.
    auto run = [](zv::sql::Stmt& st, const zv::sql::Params& p) -> zv::Status {
      st.reset();
      ZV_TRY_VOID(st.bind_all(p));
      ZV_TRY_VOID(st.step());
      return {};
    };
    for (int p = 0; p < s.patients; ++p) {
      // Ids are built by nesting, which keeps them unique without a counter: photo p3s2f7 belongs
      // to session p3s2 of patient p3, and its raw path ends in p3/sessions/p3s2/raw/p3s2f7.cr2.
      const std::string pid = fmt::format("p{}", p);
      ZV_TRY_VOID(run(patient, {pid, fmt::format("Nom{}", p), "Prénom"}));
      for (int k = 0; k < s.sessions_per_patient; ++k) {
        const std::string sid = fmt::format("{}s{}", pid, k);
        ZV_TRY_VOID(run(session, {sid, pid}));
        const std::string base = "media/patients/" + pid + "/sessions/" + sid + "/";
        for (int f = 0; f < s.photos_per_session; ++f) {
          const std::string id = fmt::format("{}f{}", sid, f);
          ZV_TRY_VOID(
              run(photo, {id, sid, base + "raw/" + id + ".cr2", base + "proxy/" + id + ".jpg",
                          base + "thumbs/" + id + ".jpg", id + ".CR2"}));
        }
      }
    }
    // Queues up to 1,000 photos with 0 to 5 attempts each. random() can be negative, and abs()
    // keeps the remainder from being so.
    ZV_TRY_VOID(
        db.exec("INSERT INTO sync_queue (id, table_name, record_id, action, attempts) "
                "SELECT 'q' || id, 'photos', id, 'update', abs(random()) % 6 FROM photos "
                "LIMIT 1000"));
    return tx.commit();
  }

  void write_media() {
    const Sizes s = sizes();
    // A fixed seed gives the same files on each run, and random content leaves a filesystem little
    // to compress.
    std::mt19937_64 rng(7);
    std::string block(s.media_file_bytes, '\0');
    for (int i = 0; i < s.media_files; ++i) {
      // Fills eight bytes at a time. Both block sizes are multiples of 8, so no stale tail is left
      // from the previous file.
      for (std::size_t k = 0; k + 8 <= block.size(); k += 8) {
        const std::uint64_t v = rng();
        std::memcpy(&block[k], &v, 8);
      }
      // 50 and 7 have no common factor, so the files spread over 350 folders: files 0, 350 and 700
      // share p0/s0. The index in the file name keeps them distinct.
      const fs::path p =
          root / fmt::format("media/patients/p{}/sessions/s{}/raw/{}.cr2", i % 50, i % 7, i);
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary).write(block.data(), std::streamsize(block.size()));
      // Counts media files only; the copy benchmark adds the size of the database itself.
      tree_bytes += block.size();
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The statistics write two diagnostic lines per call to standard output: kept out of the
// report while timing.
class QuietStdout {
 public:
  QuietStdout() {
    // Text already buffered must reach the real output before descriptor 1 is redirected, or it
    // would end up in /dev/null.
    std::fflush(stdout);
    saved_ = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  // The flush comes before the restore, so that diagnostics still in the buffer go to /dev/null
  // and not into the report.
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

void BM_CatalogGetStats(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return fail_bench(state, f.error);
  std::int32_t photos = 0;
  {
    // The inner scope ends before the count is checked, which puts standard output back before the
    // framework prints its results.
    QuietStdout quiet;
    for (auto _ : state) {
      auto s = zv::catalog::catalog_stats(*f.state);
      if (!s) {
        fail_bench(state, s.error());
        break;
      }
      photos = s->photos_count;
      benchmark::DoNotOptimize(photos);
    }
  }
  const Sizes s = sizes();
  if (g_failed) return;
  // The count must match what fill() inserted, 200,000 or 2,000 in a smoke run, so that a fast but
  // wrong answer is not reported as a timing.
  if (photos != s.patients * s.sessions_per_patient * s.photos_per_session)
    fail_bench(state, "wrong photo count: " + std::to_string(photos));
  state.counters["photos"] = double(photos);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Each iteration copies the whole catalogue twice, once by catalog_copy_to (backup mode, the
// source stays open) and once by cp -r, into fresh folders; the counters give both rates and
// their ratio (above 1: the catalogue copy is faster).
void BM_CatalogCopyVsCp(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return fail_bench(state, f.error);
  // An untimed copy first reads the whole tree, so the catalogue copy, which goes first in each
  // iteration, does not alone pay for cold reads.
  const std::string cp_warm = "cp -r '" + f.root.string() + "' '" + (f.dir / "warm").string() + "'";
  if (std::system(cp_warm.c_str()) != 0) return fail_bench(state, "cp -r failed");
  fs::remove_all(f.dir / "warm");
  std::uintmax_t db_bytes = fs::file_size(f.root / "catalog.db");
  double copy_s = 0, cp_s = 0;
  int n = 0;
  for (auto _ : state) {
    const fs::path a = f.dir / fmt::format("copy{}", n);
    const fs::path b = f.dir / fmt::format("cp{}", n);
    // Gives each iteration fresh folder names, copy0 and cp0, then copy1 and cp1, and also serves
    // as the iteration count in the rates below.
    ++n;
    auto t0 = std::chrono::steady_clock::now();
    auto copied = zv::catalog::copy_catalog_to(f.app, *f.state, a.string(), false);
    copy_s += seconds_since(t0);
    if (!copied) return fail_bench(state, copied.error());
    const std::string cp = "cp -r '" + f.root.string() + "' '" + b.string() + "'";
    t0 = std::chrono::steady_clock::now();
    if (std::system(cp.c_str()) != 0) return fail_bench(state, "cp -r failed");
    cp_s += seconds_since(t0);
    // Deleting the two copies is kept out of the framework's time; copy_s and cp_s have their own
    // clock and do not include it either way.
    state.PauseTiming();
    fs::remove_all(a);
    fs::remove_all(b);
    state.ResumeTiming();
  }
  // Total megabytes copied by each method: a 262 MB tree over 3 iterations is 786 MB, and 3 s
  // spent on it would give 262 MB/s.
  const double mb = double(f.tree_bytes + db_bytes) / 1e6 * n;
  state.counters["tree_MB"] = double(f.tree_bytes + db_bytes) / 1e6;
  state.counters["copy_MBps"] = mb / copy_s;
  state.counters["cp_MBps"] = mb / cp_s;
  // The volume cancels out, leaving cp_s / copy_s: 6 s for cp against 3 s for the catalogue gives
  // 2.
  state.counters["ratio_copy_vs_cp"] = (mb / copy_s) / (mb / cp_s);
}

BENCHMARK(BM_CatalogGetStats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogCopyVsCp)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
