// The catalogue migrations: a new catalogue laid down from nothing to the latest version, and
// the opening of a latest-version catalogue holding 100,000 photos, where no step runs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "zelvio/catalog/schema/migration_runner.h"
#include "zelvio/core/sqlite.h"

namespace {

namespace fs = std::filesystem;
using zv::sql::Db;

// Read by main for the exit status: SkipWithError only marks the benchmark's own report, so a
// failed run would otherwise still exit with 0.
bool g_failed = false;

// Returns void so that a benchmark can leave its loop with "return fail(...)" in one statement.
void fail(benchmark::State& state, const std::string& what) {
  g_failed = true;
  state.SkipWithError(what.c_str());
}

fs::path make_dir() {
  std::string tmpl = (fs::temp_directory_path() / "zelvio-bench-migrations-XXXXXX").string();
  // mkdtemp replaces the six X's in place, hence the mutable string; an empty path stands for
  // failure.
  if (!mkdtemp(tmpl.data())) return {};
  return tmpl;
}

// As the catalogue opens its connection.
std::optional<Db> open_catalogue(const fs::path& file) {
  auto db = Db::open(file.string());
  if (!db.ok()) return std::nullopt;
  // The journal mode stays with the file, but foreign_keys and the busy timeout belong to the
  // connection, so each opening sets them again.
  if (!db->exec("PRAGMA foreign_keys = ON").ok() || !db->pragma_set("journal_mode", "WAL").ok() ||
      !db->busy_timeout(std::chrono::milliseconds(5000)).ok())
    return std::nullopt;
  return std::move(db).value();
}

void BM_MigrateNewCatalogueToLatest(benchmark::State& state) {
  const fs::path dir = make_dir();
  int n = 0;
  for (auto _ : state) {
    // Only run_migrations is timed; creating the file, checking it and deleting it stay outside.
    // The number in the name gives each iteration a file of its own.
    state.PauseTiming();
    const fs::path file = dir / ("catalog" + std::to_string(n++) + ".db");
    auto db = open_catalogue(file);
    if (!db) return fail(state, "cannot open " + file.string());
    state.ResumeTiming();

    auto r = zv::catalog::run_migrations(*db, {dir, std::nullopt});

    state.PauseTiming();
    if (!r.ok()) return fail(state, r.error());
    // A version that cannot be read counts as 0.
    if (zv::catalog::schema_version(*db).value_or(0) != zv::catalog::kLatestSchemaVersion)
      return fail(state, "not at the latest version");
    // The connection closes before its files go. SQLite normally removes -wal and -shm itself on
    // the last close, and fs::remove accepts a missing file.
    db.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    // The timer must be running when the loop tests for its next iteration, since the library
    // stops it itself after the last one.
    state.ResumeTiming();
  }
  fs::remove_all(dir);
}

constexpr int kPhotos = 100'000;

// Built once: the benchmark runner calls the function several times to size its runs.
struct PhotoCatalogue {
  PhotoCatalogue() = default;
  // A copy's destructor would delete the folder the original still uses.
  PhotoCatalogue(const PhotoCatalogue&) = delete;
  fs::path dir;
  std::string error;
  // The error_code overload keeps a failed removal from throwing out of the destructor at program
  // exit.
  ~PhotoCatalogue() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// Returns an empty string on success, otherwise the error text. The connection is local, so it is
// closed before the benchmark opens the file.
std::string fill_photos(const fs::path& dir) {
  auto db = open_catalogue(dir / "catalog.db");
  if (!db) return "cannot open the catalogue";
  if (auto r = zv::catalog::run_migrations(*db, {dir, std::nullopt}); !r.ok()) return r.error();
  // One transaction for all rows, as a commit per photo would make the setup far slower.
  auto tx = db->transaction(zv::sql::TxKind::Immediate);
  if (!tx.ok()) return tx.error();
  if (auto r = db->exec("INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'Martin', 'Paul');"
                        "INSERT INTO sessions (id, patient_id) VALUES ('s1', 'p1');");
      !r.ok())
    return r.error();
  auto insert = db->prepare(
      "INSERT INTO photos (id, session_id, raw_path, proxy_path, thumb_path, "
      "original_filename, width, height) VALUES (?1, 's1', ?2, ?3, ?4, ?5, 6000, 4000)");
  if (!insert.ok()) return insert.error();
  const std::string base = "media/patients/p1/sessions/s1/";
  for (int i = 0; i < kPhotos; ++i) {
    const std::string id = "photo-" + std::to_string(i);
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    insert->reset();
    if (auto r = insert->bind_all({id, base + "raw/" + id + ".nef", base + "proxy/" + id + ".jpg",
                                   base + "thumbs/" + id + ".jpg", id + ".nef"});
        !r.ok())
      return r.error();
    if (auto r = insert->step(); !r.ok()) return r.error();
  }
  if (auto r = tx->commit(); !r.ok()) return r.error();
  return "";
}

const PhotoCatalogue& photo_catalogue() {
  static PhotoCatalogue c;
  // The initialiser runs once, and a failure is kept too: later calls find the same error text and
  // do not retry.
  static const bool built = [] {
    c.dir = make_dir();
    c.error = c.dir.empty() ? "cannot make a folder" : fill_photos(c.dir);
    return true;
  }();
  (void)built;
  return c;
}

void BM_OpenLatestCatalogueWith100kPhotos(benchmark::State& state) {
  const PhotoCatalogue& cat = photo_catalogue();
  if (!cat.error.empty()) return fail(state, cat.error);
  const fs::path dir = cat.dir;
  const fs::path file = dir / "catalog.db";

  // The whole opening: connection, its settings, then run_migrations, which finds nothing to
  // do; the share of run_migrations is reported on its own.
  double migrations_s = 0;
  for (auto _ : state) {
    // Declared inside the loop, so closing the connection is part of the measured time as well.
    auto db = open_catalogue(file);
    if (!db) return fail(state, "cannot open " + file.string());
    const auto start = std::chrono::steady_clock::now();
    auto r = zv::catalog::run_migrations(*db, {dir, std::nullopt});
    migrations_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r.ok()) return fail(state, r.error());
  }
  // kAvgIterations divides the sum by the iterations: 0.002 s over 10 openings gives 2000 / 10 =
  // 200 µs.
  state.counters["run_migrations_us"] =
      benchmark::Counter(migrations_s * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["photos"] = kPhotos;
}

BENCHMARK(BM_MigrateNewCatalogueToLatest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenLatestCatalogueWith100kPhotos)->Unit(benchmark::kMicrosecond);

}  // namespace

// Written out in place of BENCHMARK_MAIN so that g_failed can reach the exit status.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
